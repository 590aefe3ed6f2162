// The two pages the build writes beside the bundle: the workspace page with its first frame
// rendered from the page's own components, and the not-found page.
import { readFileSync } from "node:fs";
import { createServer, type Plugin } from "vite";

const ROOT_TAG = '<div id="root"></div>';

// Renders src/prerender.tsx on the build machine and puts its markup into index.html's root, so
// the window shows the layout before any script runs; main.tsx then hydrates that markup.
export function firstFrame(): Plugin {
  let root = "";
  let mode = "production";
  return {
    name: "cvw-first-frame",
    apply: "build",
    configResolved(config) {
      root = config.root;
      mode = config.mode;
    },
    transformIndexHtml: {
      order: "post",
      async handler(html) {
        if (!html.includes(ROOT_TAG)) throw new Error(`index.html has no ${ROOT_TAG} to render the first frame into`);
        const server = await createServer({
          root,
          mode,
          configFile: false,
          logLevel: "error",
          appType: "custom",
          server: { middlewareMode: true, hmr: false, ws: false },
          optimizeDeps: { noDiscovery: true, include: [] },
        });
        try {
          const page = (await server.ssrLoadModule("/src/prerender.tsx")) as { renderFirstFrame: () => string };
          const markup = page.renderFirstFrame();
          // React marks a boundary whose content threw this way and leaves it to the browser.
          if (markup.includes("<!--$!")) throw new Error("a component inside a Suspense boundary threw while rendering");
          return html.replace(ROOT_TAG, () => `<div id="root">${markup}</div>`);
        } catch (failure) {
          // Typically a component that reads window or document while rendering.
          const text = failure instanceof Error ? failure.message : String(failure);
          throw new Error(`The first frame of index.html could not be rendered: ${text}`, { cause: failure });
        } finally {
          await server.close();
        }
      },
    },
  };
}

// One stored page under both names a request for "/404" can end at.
export function notFoundPage(file: string): Plugin {
  return {
    name: "cvw-not-found-page",
    apply: "build",
    generateBundle() {
      const source = readFileSync(file, "utf8");
      for (const fileName of ["404.html", "404/index.html"]) this.emitFile({ type: "asset", fileName, source });
    },
  };
}
