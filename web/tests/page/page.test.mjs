// The built page in a real browser: once as a browser preview, once inside a fake native shell.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { eventually, launch, outputDir, RECOVERY_KEY, seedWorkspace, serveDistForFile, watchPage } from "./harness.mjs";
import { installFakeBridge, localSource } from "./fake-bridge.mjs";

const site = serveDistForFile();

async function openPage({ viewport, colorScheme = "light", bridge, record } = {}) {
  const browser = await launch({ colorScheme, ...(viewport ? { viewport } : {}) });
  const { page } = browser;
  const problems = await watchPage(page);
  if (record !== undefined) await seedWorkspace(page, record);
  if (bridge) await page.addInitScript(installFakeBridge, bridge);
  await page.goto(`${site.origin}/`);
  await page.getByRole("main", { name: "Corvelle Works SQL workspace" }).waitFor();
  return { page, problems, close: browser.close };
}

const status = (page) => page.locator("footer.sql-desktop-status");

describe("browser preview", () => {
  it("shows the start screen, reports the missing shell and keeps every script within the CSP", async () => {
    const { page, problems, close } = await openPage();
    try {
      await page.getByText("Local workspace · no database cloud sync").waitFor();
      await page.getByRole("heading", { name: "Local files. Remote databases." }).waitFor();
      await eventually(async () => {
        assert.match(await page.getByRole("alert").innerText(), /Native file access requires Corvelle Works SQL\. Launch it with /);
        assert.equal(await page.getByRole("button", { name: "Open", exact: true }).isEnabled(), true);
        assert.match(await status(page).innerText(), /0 databases · drafts saved locally/);
      });
      assert.equal(await page.title(), "Corvelle Works SQL");
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  it("asks for the native app each time AI apps are requested", async () => {
    const { page, close } = await openPage();
    try {
      for (let i = 0; i < 2; i++) {
        await page.getByRole("button", { name: "Connect AI Apps" }).click();
        const dialog = page.getByRole("dialog", { name: "Native app required" });
        await dialog.getByText("MCP is available inside Corvelle Works SQL, not in this browser preview.").waitFor();
        await page.keyboard.press("Escape");
        await dialog.waitFor({ state: "hidden" });
      }
    } finally {
      await close();
    }
  });

  it("opens an empty query, brings the start screen back after the last tab closes, and toggles Ask AI", async () => {
    const { page, close } = await openPage();
    try {
      await page.getByRole("button", { name: "New empty query" }).click();
      await page.getByRole("tab", { name: "Query 1" }).waitFor();
      await eventually(async () => assert.equal(await page.getByRole("heading", { name: "Local files. Remote databases." }).count(), 0));
      await page.getByRole("button", { name: "Close Query 1" }).click();
      await page.getByRole("heading", { name: "Local files. Remote databases." }).waitFor();

      const askAi = page.getByRole("button", { name: "Ask AI" });
      await askAi.click();
      await page.getByRole("complementary", { name: "Ask AI" }).waitFor();
      await askAi.click();
      await page.getByRole("complementary", { name: "Ask AI" }).waitFor({ state: "detached" });
    } finally {
      await close();
    }
  });

  for (const [width, height, explorer, badge] of [
    [1440, 940, 250, true],
    [900, 620, 215, false],
    [640, 620, 155, false],
  ]) {
    it(`lays the frame out at ${width} x ${height} without a page scroll bar`, async () => {
      const { page, close } = await openPage({ viewport: { width, height } });
      try {
        await eventually(async () => {
          const box = await page.getByRole("complementary", { name: "Explorer" }).boundingBox();
          assert.equal(Math.round(box.width), explorer);
          assert.equal(await page.getByText("Development preview").isVisible(), badge);
          const scroll = await page.evaluate(() => [document.documentElement.scrollHeight, innerHeight, document.documentElement.scrollWidth, innerWidth]);
          assert.ok(scroll[0] <= scroll[1] && scroll[2] <= scroll[3], `page scrolls: ${scroll}`);
        });
      } finally {
        await close();
      }
    });
  }

  it("saves the start screen in light and dark", async () => {
    for (const scheme of ["light", "dark"]) {
      const { page, close } = await openPage({ colorScheme: scheme });
      try {
        await page.getByText("Local workspace · no database cloud sync").waitFor();
        await eventually(async () => {
          const background = await page.evaluate(() => getComputedStyle(document.querySelector(".sql-desktop")).backgroundColor);
          assert.equal(background, scheme === "dark" ? "rgb(24, 26, 29)" : "rgb(255, 255, 255)");
        });
        await page.screenshot({ path: join(outputDir, `web-start-${scheme}.png`) });
      } finally {
        await close();
      }
    }
  });
});

describe("inside the native shell", () => {
  const record = {
    tabs: [
      { id: "t1", title: "Orders", source: "db1", query: "select * from orders" },
      { id: "t2", title: "Remote", source: "remote:abc", query: "select 2" },
    ],
    activeTab: "t1",
    sources: ["remote:abc", "db1"],
    history: [],
  };

  it("restores drafts without running them and rewrites the record on every edit", async () => {
    const { page, problems, close } = await openPage({ bridge: { sources: [localSource("db1")] }, record });
    try {
      await page.getByText(/^Drafts restored\. No SQL was replayed\./).waitFor();
      await page.getByRole("tab", { name: "Orders" }).waitFor();
      await eventually(async () => {
        assert.match(await status(page).innerText(), /1 databases · drafts saved locally/);
        const calls = await page.evaluate(() => window.__fake.calls);
        assert.deepEqual(calls.filter((c) => c[0] === "sql_open_recent"), [["sql_open_recent", { id: "db1" }]]);
        assert.equal(calls.some((c) => c[0] === "sql_execute" || c[0] === "sql_readonly"), false);
      });

      const editor = page.getByRole("textbox", { name: "SQLite query editor" });
      await editor.click();
      await page.keyboard.press("Control+End");
      await page.keyboard.type(" limit 5");
      await eventually(async () => {
        const stored = await page.evaluate((key) => JSON.parse(localStorage.getItem(key)), RECOVERY_KEY);
        assert.equal(stored.tabs[0].query, "select * from orders limit 5");
        assert.deepEqual(stored.sources, ["db1"]);
      });
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  it("runs with Ctrl+Enter, shows the busy label and refuses to quit while it runs", async () => {
    const { page, close } = await openPage({ bridge: { sources: [localSource("db1")] }, record });
    try {
      await page.getByRole("tab", { name: "Orders" }).waitFor();
      await page.evaluate(() => window.__fake.hold());
      await page.getByRole("textbox", { name: "SQLite query editor" }).click();
      await page.keyboard.press("Control+Enter");
      await status(page).getByText("Running SQL").waitFor();
      await page.getByRole("button", { name: "Cancel operation" }).waitFor();
      await page.evaluate(() => window.__fake.emit("sql://quit-request", null));
      await page.getByText("Finish or cancel running work, save any unprotected drafts, and commit or roll back open transactions before quitting.").waitFor();
      await page.evaluate(() => window.__fake.release());
      await status(page).getByText("Local workspace · no database cloud sync").waitFor();
      await eventually(async () => {
        const calls = await page.evaluate(() => window.__fake.calls.map((c) => c[0]));
        assert.ok(calls.includes("sql_execute") && !calls.includes("sql_quit"));
      });
    } finally {
      await close();
    }
  });

  it("runs the statement at the cursor, shows the grid and clears it on the next edit", async () => {
    const draft = { ...record, tabs: [{ id: "t1", title: "Two", source: "db1", query: "SELECT 1; SELECT 2;" }] };
    const { page, close } = await openPage({ bridge: { sources: [localSource("db1")] }, record: draft });
    try {
      const editor = page.getByRole("textbox", { name: "SQLite query editor" });
      await editor.click();
      await page.keyboard.press("Control+End");
      await page.keyboard.press("ArrowLeft");
      await page.getByRole("button", { name: "Run statement" }).click();
      const results = page.getByRole("region", { name: "Results" });
      await results.getByRole("button", { name: "1", exact: true }).waitFor();
      await eventually(async () => assert.equal(await results.getByRole("columnheader", { name: "n" }).count(), 1));
      await results.getByText("1 ms · 1 rows shown").waitFor();
      await results.getByText("End of result.").waitFor();
      await eventually(async () => {
        const sent = await page.evaluate(() => window.__fake.calls.filter((c) => c[0] === "sql_execute").map((c) => c[1]));
        assert.deepEqual(sent, [{ id: "db1", sql: "SELECT 2;", offset: 0 }]);
      });

      await editor.click();
      await page.keyboard.type(" ");
      await results.getByText("Run a query to inspect results here.").waitFor();
    } finally {
      await close();
    }
  });

  it("moves through tabs by keyboard, renames, confirms closing a draft and opens a query plan", async () => {
    const tabs = ["One", "Two", "Three"].map((title, i) => ({ id: `t${i}`, title, source: "db1", query: i === 2 ? "" : `SELECT ${i};` }));
    const { page, close } = await openPage({ bridge: { sources: [localSource("db1")] }, record: { ...record, tabs, activeTab: "t0" } });
    try {
      const strip = page.getByRole("tablist", { name: "SQL queries" });
      await strip.getByRole("tab", { name: "One" }).focus();
      await page.keyboard.press("ArrowLeft");
      await strip.getByRole("tab", { name: "Three", selected: true }).waitFor();
      await eventually(async () => assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Three"));
      await page.keyboard.press("Home");
      await strip.getByRole("tab", { name: "One", selected: true }).waitFor();

      await strip.getByRole("tab", { name: "One" }).dblclick();
      const rename = page.getByRole("dialog", { name: "Rename query" });
      await rename.getByRole("textbox", { name: "Query name" }).fill("   ");
      await eventually(async () => assert.equal(await rename.getByRole("button", { name: "Rename" }).isDisabled(), true));
      await rename.getByRole("textbox", { name: "Query name" }).fill("  Orders  ");
      await rename.getByRole("button", { name: "Rename" }).click();
      await strip.getByRole("tab", { name: "Orders", selected: true }).waitFor();

      // A blank draft closes at once; a written one asks first.
      await page.getByRole("button", { name: "Close Three" }).click();
      await strip.getByRole("tab", { name: "Three" }).waitFor({ state: "detached" });
      await page.getByRole("button", { name: "Close Two" }).click();
      const confirm = page.getByRole("dialog", { name: "Close this query draft?" });
      await confirm.getByRole("button", { name: "Keep open" }).click();
      await strip.getByRole("tab", { name: "Two" }).waitFor();

      await page.getByRole("button", { name: "Explain" }).click();
      await strip.getByRole("tab", { name: "Query plan", selected: true }).waitFor();
      await page.getByRole("region", { name: "Results" }).getByRole("button", { name: "SCAN t" }).waitFor();
      await eventually(async () => {
        const plan = await page.evaluate(() => window.__fake.calls.filter((c) => c[0] === "sql_readonly").map((c) => c[1]));
        assert.deepEqual(plan, [{ id: "db1", sql: "EXPLAIN QUERY PLAN SELECT 0;" }]);
      });
    } finally {
      await close();
    }
  });

  it("pages a long result by the rows shown and numbers the rows from the offset", async () => {
    const draft = { ...record, tabs: [{ id: "t1", title: "Long", source: "db1", query: "SELECT n FROM t" }] };
    const { page, close } = await openPage({ bridge: { sources: [localSource("db1")], pageRows: 120 }, record: draft });
    try {
      await page.getByRole("button", { name: "Run script" }).click();
      const results = page.getByRole("region", { name: "Results" });
      await results.getByText("More rows available or preview size limit reached.").waitFor();
      await eventually(async () => assert.equal(await results.getByRole("button", { name: "Previous" }).isDisabled(), true));
      await results.getByRole("button", { name: "Next" }).click();
      await results.getByRole("cell", { name: "121", exact: true }).first().waitFor();
      await results.getByRole("button", { name: "Previous" }).click();
      await results.getByRole("button", { name: "Next" }).waitFor();
      await eventually(async () => {
        const offsets = await page.evaluate(() => window.__fake.calls.filter((c) => c[0] === "sql_execute").map((c) => c[1].offset));
        assert.deepEqual(offsets, [0, 120, 0]);
      });
    } finally {
      await close();
    }
  });

  it("shows the drop overlay while dragging and opens dropped files", async () => {
    const { page, close } = await openPage({ bridge: { sources: [] } });
    try {
      await status(page).getByText("Local workspace · no database cloud sync").waitFor();
      await page.evaluate(() => window.__fake.drag("enter"));
      await page.getByText("Drop SQLite, CSV/TSV or SQL files to open them").waitFor();
      await page.evaluate(() => window.__fake.drag("leave"));
      await page.getByText("Drop SQLite, CSV/TSV or SQL files to open them").waitFor({ state: "detached" });
      await page.evaluate(() => window.__fake.drag("over"));
      await page.evaluate((db) => window.__fake.emit("sql://dropped", { sources: [db], errors: ["Not a SQLite database: /x.db"] }), localSource("shop"));
      await page.getByText("Drop SQLite, CSV/TSV or SQL files to open them").waitFor({ state: "detached" });
      await page.getByRole("complementary", { name: "Explorer" }).getByText("shop.sqlite").waitFor();
      await page.getByText("Some dropped files could not be opened. Not a SQLite database: /x.db").waitFor();
    } finally {
      await close();
    }
  });
});
