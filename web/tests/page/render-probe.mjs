// Installed with page.addInitScript before the page loads: stands in for React's developer-tools
// hook and counts, after every commit, the table cells and headings React rendered again. A cell whose
// element kept its props object was skipped by React (a memoised parent bailed out); a new props
// object means its row was rendered anew. `pages` counts the commits in which the workspace page
// itself rendered (its main element took new props), `settings` those that rendered the header's
// settings button again.
export function installRenderProbe() {
  const seen = new WeakMap();
  const probe = {
    cells: 0,
    headings: 0,
    mounted: 0,
    commits: 0,
    pages: 0,
    settings: 0,
    reset() {
      probe.cells = probe.headings = probe.mounted = 0;
    },
  };
  window.__renders = probe;
  window.__REACT_DEVTOOLS_GLOBAL_HOOK__ = {
    supportsFiber: true,
    renderers: new Map(),
    inject: () => 1,
    checkDCE() {},
    onScheduleFiberRoot() {},
    onCommitFiberUnmount() {},
    onPostCommitFiberRoot() {},
    onCommitFiberRoot(_id, root) {
      probe.commits += 1;
      const stack = [root.current];
      while (stack.length) {
        const fiber = stack.pop();
        const counter = fiber.type === "main" ? "pages" : fiber.memoizedProps?.["aria-label"] === "App settings" ? "settings" : "";
        if (counter && typeof fiber.type === "string" && fiber.stateNode) {
          if (seen.has(fiber.stateNode) && seen.get(fiber.stateNode) !== fiber.memoizedProps) probe[counter] += 1;
          seen.set(fiber.stateNode, fiber.memoizedProps);
        }
        if (typeof fiber.type === "string" && (fiber.type === "td" || fiber.type === "th") && fiber.stateNode) {
          const before = seen.get(fiber.stateNode);
          if (before === undefined) probe.mounted += 1;
          else if (before !== fiber.memoizedProps) probe[fiber.type === "td" ? "cells" : "headings"] += 1;
          seen.set(fiber.stateNode, fiber.memoizedProps);
        }
        if (fiber.sibling) stack.push(fiber.sibling);
        if (fiber.child) stack.push(fiber.child);
      }
    },
  };
}
