import { WorkspacePage } from "./components/WorkspacePage";

export function App() {
  return <WorkspacePage />;
}
