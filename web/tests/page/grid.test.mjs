// The results grid and the CSV view's grid on wide pages, the export menu, the transaction
// buttons and a strip of many query tabs, in Chromium against a fake shell.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { eventually, launch, outputDir, seedWorkspace, serveDistForFile } from "./harness.mjs";
import { installFakeBridge, localSource } from "./fake-bridge.mjs";
import { installFakeFiles } from "./fake-files.mjs";
import { installRenderProbe } from "./render-probe.mjs";

const site = serveDistForFile();

async function openPage({ record, bridge, files, probe = false }) {
  const browser = await launch();
  const { page, context } = browser;
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: site.origin });
  if (probe) await page.addInitScript(installRenderProbe);
  await seedWorkspace(page, { sources: [], history: [], ...record });
  if (files) await page.addInitScript(installFakeFiles, files);
  else await page.addInitScript(installFakeBridge, bridge);
  await page.goto(`${site.origin}/`);
  await page.getByRole("main", { name: "Corvelle Works SQL workspace" }).waitFor();
  return browser;
}

const queryTab = (source, query = "SELECT * FROM wide") => ({
  tabs: [{ id: "t1", title: "Wide", source, query }],
  activeTab: "t1",
  sources: [source],
});
const results = (page) => page.getByRole("region", { name: "Results" });
const grid = (region) => region.locator(".sql-desktop-grid");
const calls = (page, name) => page.evaluate((n) => window.__fake.calls.filter((c) => c[0] === n).map((c) => c[1]), name);
const numberCell = (region, n) => region.locator("tbody td.sql-desktop-grid-number").getByText(String(n), { exact: true });
const rowNumbers = (region) => region.locator("tbody td.sql-desktop-grid-number").allInnerTexts();

describe("results grid", () => {
  it("renders only the cells in view of a 200 x 200 page and reaches its last row and column", async () => {
    const { page, close } = await openPage({ record: queryTab("db1"), bridge: { sources: [localSource("db1")], shape: [200, 200] } });
    try {
      await page.getByRole("button", { name: "Run script" }).click();
      const region = results(page);
      await region.getByRole("button", { name: "run 1 at 0" }).waitFor();
      await eventually(async () => {
        assert.equal(await region.getByText("1 ms · 200 rows shown").count(), 1);
        const shown = await region.locator("tbody td:not(.sql-desktop-grid-gap)").count();
        assert.ok(shown > 20 && shown < 2000, `${shown} cells rendered of 40,200`);
        assert.equal(await region.locator("table").getAttribute("aria-rowcount"), "201");
        assert.equal(await region.locator("table").getAttribute("aria-colcount"), "201");
      });
      await page.screenshot({ path: join(outputDir, "web-grid-200x200.png") });

      await grid(region).evaluate((el) => el.scrollTo(el.scrollWidth, el.scrollHeight));
      await region.getByRole("columnheader", { name: "column_200" }).waitFor();
      await numberCell(region, 200).waitFor();
      // The last cell of the page: row 200, column 200.
      await region.getByRole("button", { name: "text 200.200", exact: true }).waitFor();
      await eventually(async () => assert.equal(await region.getByRole("columnheader", { name: "column_1", exact: true }).count(), 0));
    } finally {
      await close();
    }
  });

  it("renders no row again for a copy or a notice", async () => {
    const { page, close } = await openPage({ record: queryTab("db1"), bridge: { sources: [localSource("db1")], shape: [200, 200] }, probe: true });
    try {
      await page.getByRole("button", { name: "Run script" }).click();
      const region = results(page);
      await region.getByRole("button", { name: "run 1 at 0" }).waitFor();
      await page.evaluate(() => window.__renders.reset());
      await region.getByRole("button", { name: "text 2.2", exact: true }).click();
      await page.getByText("Copied text cell.").waitFor();
      await eventually(async () => assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "text 2.2"));
      await page.getByRole("button", { name: "Dismiss notice" }).click();
      await page.getByText("Copied text cell.").waitFor({ state: "detached" });
      await region.getByRole("button", { name: "Copy preview" }).click();
      await page.getByText("Copied this displayed preview as typed JSON, not the complete result.").waitFor();
      const renders = await page.evaluate(() => ({ ...window.__renders }));
      // The notice bar changes the grid's height, which may mount a row; none is rendered again.
      assert.equal(renders.cells, 0, JSON.stringify(renders));
    } finally {
      await close();
    }
  });

  it("renders the page once for a read-only run's answer, setting neither an unchanged schema nor the editor's setup again", async () => {
    // Nor the header's tools, which depend on neither the result nor the busy flag.
    const { page, close } = await openPage({ record: queryTab("db1"), bridge: { sources: [localSource("db1")], shape: [200, 20] }, probe: true });
    try {
      const region = results(page);
      const editor = page.locator(".cm-content");
      // The first run raises the database's revision (0 to 1); the later ones leave it at 1.
      await page.getByRole("button", { name: "Run script" }).click();
      await region.getByRole("button", { name: "run 1 at 0" }).waitFor();
      await page.waitForTimeout(100);
      const listings = (await calls(page, "sql_schema")).length;
      await page.evaluate(() => (document.querySelector(".cm-gutters").dataset.kept = "yes"));

      await page.evaluate(() => window.__fake.hold());
      await page.getByRole("button", { name: "Run script" }).click();
      await page.waitForFunction(() => document.querySelector(".cm-content")?.getAttribute("aria-readonly") === "true");
      const before = await page.evaluate(() => window.__renders.pages);
      const settings = await page.evaluate(() => window.__renders.settings);
      await page.evaluate(() => window.__fake.release());
      await region.getByRole("button", { name: "run 2 at 0" }).waitFor();
      await page.waitForTimeout(100);
      assert.equal(await page.evaluate(() => window.__renders.pages), before + 1, "one page render from the answer on");
      assert.equal(await page.evaluate(() => window.__renders.settings), settings, "the header's tools are not rendered again");
      await eventually(async () => {
        assert.equal((await calls(page, "sql_schema")).length, listings + 1, "the listing is read again when the run ends");
        assert.equal(await editor.getAttribute("aria-readonly"), null);
        assert.equal(await page.locator(".cm-gutters").getAttribute("data-kept"), "yes", "the editor kept its configuration");
      });
      await editor.click();
      await page.keyboard.press("End");
      await page.keyboard.type(" LIMIT 5");
      await page.locator(".cm-content").getByText("SELECT * FROM wide LIMIT 5").waitFor();
    } finally {
      await close();
    }
  });

  it("lays the columns out anew for the next answer's widths", async () => {
    const { page, close } = await openPage({ record: queryTab("db1"), bridge: { sources: [localSource("db1")], shape: [200, 20] } });
    try {
      const region = results(page);
      const firstWidth = () => region.locator("thead th[aria-colindex='2']").evaluate((th) => th.getBoundingClientRect().width);
      await page.getByRole("button", { name: "Run script" }).click();
      await region.getByRole("button", { name: "run 1 at 0" }).waitFor();
      const narrow = await firstWidth();
      // The next answer's first column holds a long text.
      await page.evaluate(() => (window.__fake.firstCell = { kind: "text", value: "a long text ".repeat(4).trim() }));
      await page.getByRole("button", { name: "Run script" }).click();
      await region.getByRole("button", { name: "a long text ".repeat(4).trim() }).waitFor();
      await eventually(async () => {
        const wide = await firstWidth();
        assert.ok(wide > narrow + 100, `first column ${narrow} then ${wide} px`);
      });
    } finally {
      await close();
    }
  });

  it("puts the grid back at its first row after Next and Previous", async () => {
    const { page, close } = await openPage({ record: queryTab("db1"), bridge: { sources: [localSource("db1")], shape: [200, 20] } });
    try {
      await page.getByRole("button", { name: "Run script" }).click();
      const region = results(page);
      await region.getByRole("button", { name: "run 1 at 0" }).waitFor();
      for (const [button, first, offset] of [["Next", "201", 200], ["Previous", "1", 0]]) {
        await grid(region).evaluate((el) => el.scrollTo(0, el.scrollHeight));
        await numberCell(region, offset === 200 ? 200 : 400).waitFor();
        await region.getByRole("button", { name: button }).click();
        await region.getByRole("button", { name: `run ${button === "Next" ? 2 : 3} at ${offset}` }).waitFor();
        await eventually(async () => {
          assert.equal(await grid(region).evaluate((el) => el.scrollTop), 0);
          assert.equal((await rowNumbers(region))[0], first);
        });
      }
      await eventually(async () => assert.deepEqual((await calls(page, "sql_execute")).map((c) => c.offset), [0, 200, 0]));
    } finally {
      await close();
    }
  });

  it("exports all rows from its menu, and changes nothing when the save dialog is dismissed", async () => {
    for (const [exportRows, notice] of [
      [1234, "Exported 1,234 rows to JSON."],
      [null, null],
    ]) {
      const { page, close } = await openPage({ record: queryTab("db1", "SELECT n FROM t"), bridge: { sources: [localSource("db1")], exportRows } });
      try {
        await page.getByRole("button", { name: "Run script" }).click();
        const region = results(page);
        await region.getByRole("button", { name: "1", exact: true }).waitFor();
        await page.evaluate(() => window.__fake.hold());
        await region.getByRole("button", { name: "Re-run & export all..." }).click();
        await eventually(async () =>
          assert.deepEqual(await page.getByRole("menuitem").allInnerTexts(), [
            "CSV · all rows, not just this preview",
            "JSON · all rows, not just this preview",
          ]),
        );
        await page.getByRole("menuitem", { name: "JSON · all rows, not just this preview" }).click();
        await page.locator("footer.sql-desktop-status").getByText("Streaming full query export").waitFor();
        await eventually(async () => {
          assert.equal(await region.getByRole("button", { name: "Re-run & export all..." }).isDisabled(), true);
          assert.equal(await region.getByRole("button", { name: "1", exact: true }).isEnabled(), true);
        });
        await page.evaluate(() => window.__fake.release());
        await region.getByRole("button", { name: "Re-run & export all..." }).and(page.locator(":enabled")).waitFor();
        await eventually(async () => assert.deepEqual(await calls(page, "sql_export"), [{ id: "db1", sql: "SELECT n FROM t", format: "json" }]));
        if (notice) await page.getByText(notice).waitFor();
        else assert.equal(await page.getByText(/^Exported /).count(), 0);
        await eventually(async () => assert.equal(await region.getByText("1 ms · 1 rows shown").count(), 1));
      } finally {
        await close();
      }
    }
  });
});

describe("transaction buttons", () => {
  it("are offered on a writable database and follow the transaction", async () => {
    const { page, close } = await openPage({
      record: queryTab("db1", "UPDATE t SET n = 1"),
      bridge: { sources: [localSource("db1", "sqlite", { writable: true })] },
    });
    try {
      const state = async () =>
        Object.fromEntries(await Promise.all(["Begin", "Commit", "Rollback"].map(async (n) => [n, await page.getByRole("button", { name: n, exact: true }).isEnabled()])));
      const banner = page.getByText("Transaction open in db1.sqlite. Changes are not committed. Commit or roll back before closing.");
      await page.getByRole("button", { name: "Begin", exact: true }).waitFor();
      await eventually(async () => assert.deepEqual(await state(), { Begin: true, Commit: false, Rollback: false }));
      for (const [button, open] of [["Begin", true], ["Commit", false], ["Begin", true], ["Rollback", false]]) {
        await page.getByRole("button", { name: button, exact: true }).click();
        await banner.waitFor({ state: open ? "visible" : "detached" });
        await page.getByRole("button", { name: open ? "Commit" : "Begin", exact: true }).and(page.locator(":enabled")).waitFor();
        await eventually(async () => assert.deepEqual(await state(), { Begin: !open, Commit: open, Rollback: open }));
      }
      await eventually(async () => assert.deepEqual((await calls(page, "sql_execute")).map((c) => c.sql), ["BEGIN", "COMMIT", "BEGIN", "ROLLBACK"]));
    } finally {
      await close();
    }
  });

  it("are not offered on a read-only database", async () => {
    const { page, close } = await openPage({ record: queryTab("db1"), bridge: { sources: [localSource("db1")] } });
    try {
      await page.getByRole("button", { name: "Run script" }).waitFor();
      assert.equal(await page.getByRole("button", { name: "Begin", exact: true }).count(), 0);
    } finally {
      await close();
    }
  });
});

describe("query tab strip", () => {
  it("scrolls the active tab into view and keeps + reachable with many tabs", async () => {
    const tabs = Array.from({ length: 40 }, (_, i) => ({ id: `t${i}`, title: `Query number ${i + 1}`, source: "db1", query: "" }));
    const { page, close } = await openPage({ record: { tabs, activeTab: "t20", sources: ["db1"] }, bridge: { sources: [localSource("db1")] } });
    try {
      const strip = page.getByRole("tablist", { name: "SQL queries" });
      const add = page.getByRole("button", { name: "New query tab" });
      // The tab's close button is in the strip and not under "+", which is in the strip too.
      const shown = async (title) => {
        const [s, close, plus] = await Promise.all([strip.boundingBox(), page.getByRole("button", { name: `Close ${title}`, exact: true }).boundingBox(), add.boundingBox()]);
        const inside = (b) => b.x >= s.x - 1 && b.x + b.width <= s.x + s.width + 1;
        return inside(close) && inside(plus) && close.x + close.width <= plus.x;
      };
      await strip.getByRole("tab", { name: "Query number 21", selected: true }).waitFor();
      await eventually(async () => {
        assert.equal(await strip.evaluate((el) => el.scrollWidth > el.clientWidth), true);
        assert.equal(await shown("Query number 21"), true);
      });
      for (const [key, title] of [["End", "Query number 40"], ["Home", "Query number 1"]]) {
        await strip.getByRole("tab", { selected: true }).focus();
        await page.keyboard.press(key);
        await strip.getByRole("tab", { name: title, exact: true, selected: true }).waitFor();
        await eventually(async () => assert.equal(await shown(title), true, title));
      }
      await add.click();
      await strip.getByRole("tab", { name: "Query 41", selected: true }).waitFor();
      await eventually(async () => assert.equal(await shown("Query 41"), true));
    } finally {
      await close();
    }
  });
});

describe("CSV view grid", () => {
  const id = "local:wide.csv";
  const header = Array.from({ length: 60 }, (_, c) => `col${c + 1}`).join(",");
  const body = Array.from({ length: 200 }, (_, r) => Array.from({ length: 60 }, (_, c) => `v${r + 1}_${c + 1}`).join(","));
  const files = { files: { [id]: { text: `${header}\n${body.join("\n")}\n` } } };
  const record = { tabs: [{ id: "t1", title: "wide.csv", source: id, query: "", kind: "csv" }], activeTab: "t1", sources: [id] };

  it("edits a 200 x 60 page with only the cells in view rendered, and one row rendered again per keystroke", async () => {
    const { page, close } = await openPage({ record, files, probe: true });
    try {
      const view = page.getByRole("region", { name: "CSV file preview" });
      await view.getByTitle("v1_1", { exact: true }).waitFor();
      await page.getByLabel("Edit cells").check();
      const input = page.getByLabel("col2, row 3", { exact: true });
      await input.waitFor();
      await eventually(async () => {
        const inputs = await view.locator("input.sql-desktop-csv-input").count();
        assert.ok(inputs > 20 && inputs < 1500, `${inputs} inputs of 12,000`);
      });
      await input.click();
      await page.keyboard.type("a");
      await page.evaluate(() => window.__renders.reset());
      await page.keyboard.type("b");
      await page.getByText("1 unsaved cell edits. Import uses disk content: save edits first.").waitFor();
      await eventually(async () => assert.equal(await input.inputValue(), "v3_2ab"));
      const renders = await page.evaluate(() => ({ ...window.__renders, row: document.querySelector("tr[data-row='2']").children.length }));
      // The edited row, and the spacer rows above and below the rows in view.
      assert.ok(renders.cells <= renders.row + 2, JSON.stringify(renders));

      // The focused input stays while its row is scrolled far out of view.
      await view.locator(".sql-desktop-grid").evaluate((el) => el.scrollTo(el.scrollWidth, el.scrollHeight));
      await page.getByLabel("col60, row 200", { exact: true }).waitFor();
      await page.screenshot({ path: join(outputDir, "web-csv-grid-edit-mode.png") });
      await page.keyboard.type("c");
      await page.waitForFunction(() => document.activeElement?.value === "v3_2abc");
      await eventually(async () => {
        assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "col2, row 3");
        const stored = await page.evaluate((key) => JSON.parse(localStorage.getItem(key)).edits, `corvelleworks.sql.csv.v1:${id}`);
        assert.deepEqual(stored, [{ row: 2, column: 1, value: "v3_2abc" }]);
      });
    } finally {
      await close();
    }
  });
});
