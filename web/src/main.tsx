import "@mantine/core/styles.css";
import "./styles.css";
import { createRoot, hydrateRoot } from "react-dom/client";
import { Root } from "./Root";

document.title = "Corvelle Works SQL";
if (!document.querySelector('meta[name="robots"]')) {
  const robots = document.createElement("meta");
  robots.name = "robots";
  robots.content = "noindex";
  document.head.appendChild(robots);
}

const root = document.getElementById("root");
if (root) {
  // The build pre-renders the first frame into the root; the dev server serves it empty.
  if (root.firstElementChild) hydrateRoot(root, <Root />);
  else createRoot(root).render(<Root />);
}
