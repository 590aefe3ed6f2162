// The first frame of the workspace page, rendered by the build into index.html (see
// plugins/pages.ts): the page's own components in their initial state.
import { renderToString } from "react-dom/server";
import { Root } from "./Root";

export function renderFirstFrame(): string {
  return renderToString(<Root />);
}
