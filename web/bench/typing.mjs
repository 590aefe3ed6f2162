// What the recovery record costs while typing: the page restores 100 large tabs, then each
// simulated keystroke goes through React, the store, JSON and the browser's local storage.
// Run with `npm run bench` after a build (CVW_WEB_DIST may point at the CMake build's dist).
import { launch, serveDist } from "../tests/page/harness.mjs";
import { installFakeBridge } from "../tests/page/fake-bridge.mjs";

const KEYSTROKES = 200;
const sizes = (process.env.BENCH_TAB_BYTES ?? "1000,10000,25000,45000").split(",").map(Number);

const server = await serveDist();
const origin = `http://127.0.0.1:${server.address().port}`;
console.log(`tabs  bytes/tab  record MB  ms/keystroke median  p95  record write alone (median)  storage`);
try {
  for (const bytes of sizes) {
    const { page, close } = await launch();
    try {
      const line = "select * from orders where id = 1;\n";
      const query = line.repeat(Math.ceil(bytes / line.length)).slice(0, bytes);
      const record = {
        tabs: Array.from({ length: 100 }, (_, i) => ({ id: `t${i}`, title: `Tab ${i}`, source: "", query })),
        activeTab: "t0",
        sources: [],
        history: [],
      };
      await page.addInitScript(installFakeBridge, { sources: [] });
      await page.addInitScript(
        ([value]) => {
          if (!sessionStorage.getItem("seeded")) {
            try {
              localStorage.setItem("corvelleworks.sql.workspace.v1", value);
            } catch {
              // Too large for the browser: the page then starts without a record.
            }
            sessionStorage.setItem("seeded", "1");
          }
        },
        [JSON.stringify(record)],
      );
      await page.goto(`${origin}/`);
      await page.getByRole("textbox", { name: "SQLite query editor" }).waitFor();
      const times = await page.evaluate((count) => {
        // The editor's own view, reached the way EditorView.findFromDOM does.
        const content = document.querySelector(".cm-content");
        const view = (content.cmTile ?? content.cmView)?.root?.view ?? content.cmView?.rootView?.view;
        const out = [];
        for (let i = 0; i < count; i++) {
          const start = performance.now();
          const end = view.state.doc.length;
          view.dispatch({ changes: { from: end, insert: "x" }, userEvent: "input.type" });
          out.push(performance.now() - start);
        }
        return out;
      }, KEYSTROKES);
      times.sort((a, b) => a - b);
      // The record write alone, as the store does it: serialize the whole workspace, store it.
      const write = await page.evaluate((count) => {
        const key = "corvelleworks.sql.workspace.v1";
        const value = JSON.parse(localStorage.getItem(key) ?? "null");
        if (!value) return NaN;
        const out = [];
        for (let i = 0; i < count; i++) {
          const start = performance.now();
          value.tabs[0].query += "x";
          localStorage.setItem(key, JSON.stringify(value));
          out.push(performance.now() - start);
        }
        out.sort((a, b) => a - b);
        return out[Math.floor(count / 2)];
      }, 50);
      const stored = await page.evaluate(() => localStorage.getItem("corvelleworks.sql.workspace.v1")?.length ?? 0);
      const alert = await page.locator(".mantine-Alert-root").allInnerTexts();
      const storage = alert.some((t) => t.includes("Draft recovery")) ? "refused (drafts not protected)" : "ok";
      console.log(
        `100   ${String(bytes).padStart(9)}  ${(stored / 1e6).toFixed(2).padStart(9)}  ${times[KEYSTROKES / 2].toFixed(2).padStart(20)}  ${times[Math.floor(KEYSTROKES * 0.95)].toFixed(2).padStart(6)}  ${write.toFixed(2).padStart(27)}  ${storage}`,
      );
    } finally {
      await close();
    }
  }
} finally {
  server.close();
}
