// Pages the build writes beside the bundle.
import { readFileSync } from "node:fs";
import type { Plugin } from "vite";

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
