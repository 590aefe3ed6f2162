import "@mantine/core/styles.css";
import "./styles.css";
import { createRoot } from "react-dom/client";
import { MantineProvider } from "@mantine/core";
import { App } from "./App";

document.title = "Corvelle Works SQL";
if (!document.querySelector('meta[name="robots"]')) {
  const robots = document.createElement("meta");
  robots.name = "robots";
  robots.content = "noindex";
  document.head.appendChild(robots);
}

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <MantineProvider defaultColorScheme="auto">
      <App />
    </MantineProvider>,
  );
}
