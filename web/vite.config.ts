import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import { firstFrame, notFoundPage } from "./plugins/pages";

// The CMake build passes its own output folder; a plain `npm run build` writes dist/.
const outDir = process.env.CVW_WEB_OUT_DIR || "dist";

export default defineConfig({
  plugins: [react(), firstFrame(), notFoundPage("404.html")],
  // Absolute paths from the root, so the page also works when the shell falls back to
  // index.html for a deep path.
  base: "/",
  build: {
    outDir,
    emptyOutDir: true,
    assetsInlineLimit: 0,
    // The CSP forbids inline scripts; a module preload polyfill would not help WebKit anyway.
    modulePreload: { polyfill: false },
    sourcemap: false,
    chunkSizeWarningLimit: 4096,
  },
  server: { port: 1421, strictPort: true },
});
