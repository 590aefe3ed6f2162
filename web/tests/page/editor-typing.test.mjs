// The editor as a user meets it: typed lines stay as typed while completion offers, an entry is
// taken only on purpose, and each run sends the statement the cursor stands in.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { launch, RECOVERY_KEY, seedWorkspace, serveDistForFile, watchPage } from "./harness.mjs";
import { installFakeBridge, localSource } from "./fake-bridge.mjs";

const site = serveDistForFile();

const sources = [localSource("db1"), localSource("remote:pg", "postgres", { name: "pg" })];
const schema = [
  { name: "warehouse_stock", kind: "table", ddl: "CREATE TABLE warehouse_stock(id INTEGER, city TEXT)", columns: [], indexes: [], foreignKeys: [] },
];

async function openWith(source, query) {
  const browser = await launch();
  const { page } = browser;
  const problems = await watchPage(page);
  await seedWorkspace(page, { tabs: [{ id: "t1", title: "Typed", source, query }], activeTab: "t1", sources: [source], history: [] });
  await page.addInitScript(installFakeBridge, { sources, open: sources, schema });
  await page.goto(`${site.origin}/`);
  await page.getByRole("tab", { name: "Typed" }).waitFor();
  return { page, problems, close: browser.close };
}

const executed = (page) => page.evaluate(() => window.__fake.calls.filter((c) => c[0] === "sql_execute").map((c) => c[1].sql));

// Waits (within a bound) for the stored draft to read `expected`, and shows what it holds if not.
async function draftReads(page, expected) {
  const stored = () => page.evaluate((key) => JSON.parse(localStorage.getItem(key)).tabs[0].query, RECOVERY_KEY);
  await page.waitForFunction(([key, text]) => JSON.parse(localStorage.getItem(key)).tabs[0].query === text, [RECOVERY_KEY, expected], { timeout: 10_000 }).catch(() => {});
  assert.equal(await stored(page), expected);
}

// Runs with Ctrl+Enter and waits for that run's answer, so the next key finds the page idle.
async function runKey(page, count) {
  await page.keyboard.press("Control+Enter");
  await page.waitForFunction((n) => window.__fake.calls.filter((c) => c[0] === "sql_execute").length === n, count);
  await page.getByText("End of result.").waitFor();
}

describe("typing with completion on", () => {
  for (const [engine, source, lines] of [
    ["SQLite", "db1", ["SELECT city, count(*) AS n", "FROM orders", "GROUP BY city"]],
    ["PostgreSQL", "remote:pg", ["SELECT stock", "FROM warehouse_stock", "WHERE city = 'Oslo'"]],
  ]) {
    it(`keeps ${engine} lines typed at typing speed with Enter exactly as typed`, async () => {
      const { page, problems, close } = await openWith(source, "");
      try {
        await page.getByRole("textbox", { name: `${engine} query editor` }).click();
        // About 14 keys a second, and Enter after the short pause of a user ending a line (past
        // the editor's guard against keys that race a changing list).
        for (const line of lines) {
          await page.keyboard.type(line, { delay: 70 });
          await page.waitForTimeout(150);
          await page.keyboard.press("Enter");
        }
        await draftReads(page, lines.map((l) => `${l}\n`).join(""));
        assert.deepEqual(problems, []);
      } finally {
        await close();
      }
    });
  }

  for (const [how, keys] of [
    ["Tab", ["Tab"]],
    ["the arrow keys and Enter", ["ArrowDown", "Enter"]],
  ]) {
    it(`takes a completion entry chosen with ${how}`, async () => {
      const { page, close } = await openWith("db1", "");
      try {
        await page.getByRole("textbox", { name: "SQLite query editor" }).click();
        await page.keyboard.type("SELECT * FROM warehouse_st", { delay: 70 });
        await page.getByRole("option", { name: /warehouse_stock/ }).waitFor();
        // A user reads the list before choosing; keys within the editor's short guard after the
        // list changes are meant for the text.
        await page.waitForTimeout(300);
        for (const key of keys) await page.keyboard.press(key);
        await draftReads(page, "SELECT * FROM warehouse_stock");
      } finally {
        await close();
      }
    });
  }
});

describe("the statement at the cursor", () => {
  it("runs each statement of a draft over a table called event with a column begin on its own", async () => {
    const statements = [
      "CREATE VIEW upcoming AS SELECT * FROM event WHERE begin > date('now');",
      "DELETE FROM event WHERE begin < '2020-01-01';",
      "SELECT count(*) FROM event;",
      "CREATE INDEX event_begin ON event(begin);",
    ];
    const { page, problems, close } = await openWith("db1", statements.join("\n"));
    try {
      await page.getByRole("textbox", { name: "SQLite query editor" }).click();
      await page.keyboard.press("Control+Home");
      for (let i = 0; i < statements.length; i++) {
        if (i > 0) await page.keyboard.press("ArrowDown");
        await page.keyboard.press("Home");
        await runKey(page, i + 1);
      }
      assert.deepEqual(await executed(page), statements);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  for (const [where, draft] of [
    ["in the only statement's trailing comment", "select 41 + 1 -- the answer"],
    ["on a blank line after the only statement", "select 41 + 1;\n\n"],
  ]) {
    it(`runs and explains the whole draft with the cursor ${where}`, async () => {
      const { page, problems, close } = await openWith("db1", draft);
      try {
        await page.getByRole("textbox", { name: "SQLite query editor" }).click();
        await page.keyboard.press("Control+End");
        await runKey(page, 1);
        await page.getByRole("button", { name: "Run statement" }).click();
        await page.waitForFunction(() => window.__fake.calls.filter((c) => c[0] === "sql_execute").length === 2);
        assert.deepEqual(await executed(page), [draft, draft]);
        await page.getByText("End of result.").waitFor();
        await page.getByRole("button", { name: "Explain" }).click();
        await page.getByRole("tab", { name: "Query plan" }).waitFor();
        const plans = await page.evaluate(() => window.__fake.calls.filter((c) => c[0] === "sql_readonly").map((c) => c[1].sql));
        assert.deepEqual(plans, [`EXPLAIN QUERY PLAN ${draft}`]);
        assert.deepEqual(problems, []);
      } finally {
        await close();
      }
    });
  }
});
