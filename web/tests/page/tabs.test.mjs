// The query tab strip once it scrolls: every tab, close button and "New query tab" takes a
// pointer click where it is drawn.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { launch, seedWorkspace, serveDistForFile, watchPage } from "./harness.mjs";
import { installFakeBridge, localSource } from "./fake-bridge.mjs";

const site = serveDistForFile();
const TABS = 40;

// The centre of `css` inside the n-th tab (the strip itself when n is null), and whether the page
// finds that element there.
const centreOf = (page, n, css) =>
  page.evaluate(([n, css]) => {
    const strip = document.querySelector('[role="tablist"]');
    const scope = n === null ? strip : strip.querySelectorAll(".sql-desktop-query-tab")[n];
    const el = scope.querySelector(css);
    const r = el.getBoundingClientRect();
    const x = r.left + r.width / 2, y = r.top + r.height / 2;
    const hit = document.elementFromPoint(x, y);
    return { x, y, hits: !!hit && el.contains(hit) };
  }, [n, css]);

describe("a scrolling tab strip", () => {
  it(`takes pointer clicks on a tab, its close button and "New query tab" with ${TABS} tabs`, async () => {
    // The browser's own scrollbars are drawn, as in the window.
    const browser = await launch({ ignoreDefaultArgs: ["--hide-scrollbars"] });
    const { page } = browser;
    try {
      const problems = await watchPage(page);
      const tabs = Array.from({ length: TABS }, (_, i) => ({ id: `t${i + 1}`, title: `Query ${i + 1}`, source: "db1", query: "" }));
      await seedWorkspace(page, { tabs, activeTab: `t${TABS}`, sources: ["db1"], history: [] });
      await page.addInitScript(installFakeBridge, { sources: [localSource("db1")], open: [localSource("db1")] });
      await page.goto(`${site.origin}/`);
      const strip = page.getByRole("tablist", { name: "SQL queries" });
      await page.getByRole("tab", { name: `Query ${TABS}`, selected: true }).waitFor();
      assert.ok(await strip.evaluate((el) => el.scrollWidth > el.clientWidth), "the strip scrolls");

      const clickCentre = async (n, css) => {
        const point = await centreOf(page, n, css);
        assert.ok(point.hits, `the element ${css} of tab ${n} is found at its centre`);
        await page.mouse.click(point.x, point.y);
      };
      // The tab left of the active one is in view, as the active one was scrolled into it.
      await clickCentre(TABS - 2, '[role="tab"]');
      await page.getByRole("tab", { name: `Query ${TABS - 1}`, selected: true }).waitFor();
      await clickCentre(TABS - 2, 'button[aria-label^="Close"]');
      await page.getByRole("tab", { name: `Query ${TABS - 1}` }).waitFor({ state: "detached" });
      assert.equal(await strip.getByRole("tab").count(), TABS - 1);
      await clickCentre(null, 'button[aria-label="New query tab"]');
      await page.waitForFunction((n) => document.querySelectorAll('[role="tablist"] [role="tab"]').length === n, TABS);
      assert.deepEqual(problems, []);
    } finally {
      await browser.close();
    }
  });
});
