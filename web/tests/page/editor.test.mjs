// The editor under real work: the statement at the cursor in a long draft, an oversized paste,
// Format per engine and this platform's key labels.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { eventually, launch, RECOVERY_KEY, seedWorkspace, serveDistForFile, watchPage } from "./harness.mjs";
import { installFakeBridge, localSource } from "./fake-bridge.mjs";

const site = serveDistForFile();

const sources = [
  localSource("db1"),
  localSource("remote:pg", "postgres", { name: "pg" }),
  localSource("remote:my", "mysql", { name: "my" }),
];

async function openWith(tabs, { colorScheme = "light" } = {}) {
  const browser = await launch({ colorScheme });
  const { page } = browser;
  const problems = await watchPage(page);
  const record = { tabs, activeTab: tabs[0].id, sources: ["db1"], history: [] };
  await seedWorkspace(page, record);
  await page.addInitScript(installFakeBridge, { sources, open: sources });
  await page.goto(`${site.origin}/`);
  await page.getByRole("tab", { name: tabs[0].title }).waitFor();
  return { page, problems, close: browser.close };
}

const executed = (page) => page.evaluate(() => window.__fake.calls.filter((c) => c[0] === "sql_execute").map((c) => c[1].sql));
const storedQuery = (page) => page.evaluate((key) => JSON.parse(localStorage.getItem(key)).tabs[0].query, RECOVERY_KEY);

describe("the statement the user means", () => {
  it("runs only the statement at the cursor near the end of a 20,000-statement draft, and the whole draft after the last one", async () => {
    const lines = Array.from({ length: 20_000 }, (_, i) => `INSERT INTO t VALUES (${i});`);
    lines[19_990] = "SELECT 'wanted';";
    const draft = `${lines.join("\n")}\n-- end\n`;
    const { page, problems, close } = await openWith([{ id: "t1", title: "Long", source: "db1", query: draft }]);
    try {
      const editor = page.getByRole("textbox", { name: "SQLite query editor" });
      await editor.click();
      await page.keyboard.press("Control+End");
      for (let i = 0; i < 11; i++) await page.keyboard.press("ArrowUp");
      await page.keyboard.press("End");
      await page.keyboard.press("Control+Enter");
      await eventually(async () => assert.deepEqual(await executed(page), ["SELECT 'wanted';"]));

      // After the last statement the whole draft is meant.
      await page.getByText("End of result.").waitFor();
      await page.keyboard.press("Control+End");
      await page.keyboard.press("Control+Enter");
      await page.waitForFunction(() => window.__fake.calls.filter((c) => c[0] === "sql_execute").length === 2);
      assert.equal((await executed(page))[1], draft);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  it("runs a whole trigger from inside its body", async () => {
    const trigger = "CREATE TRIGGER tr AFTER INSERT ON t BEGIN\n  INSERT INTO log VALUES (1);\n  DELETE FROM q;\nEND;";
    const { page, close } = await openWith([{ id: "t1", title: "Trigger", source: "db1", query: `${trigger}\nSELECT 2;` }]);
    try {
      await page.getByRole("textbox", { name: "SQLite query editor" }).click();
      await page.keyboard.press("Control+Home");
      await page.keyboard.press("ArrowDown");
      await page.getByRole("button", { name: "Run statement" }).click();
      await eventually(async () => assert.deepEqual(await executed(page), [trigger]));
    } finally {
      await close();
    }
  });

  it("refuses a paste over the draft cap in the editor itself, so Run script runs the text on screen", async () => {
    const { page, close } = await openWith([{ id: "t1", title: "Small", source: "db1", query: "SELECT 1;" }]);
    try {
      const editor = page.getByRole("textbox", { name: "SQLite query editor" });
      await editor.click();
      await page.keyboard.press("Control+End");
      await editor.evaluate((el) => {
        const data = new DataTransfer();
        data.setData("text/plain", "x".repeat(1_000_000));
        el.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
      });
      await page.getByRole("alert").getByText("Query drafts are limited to 1 MB. Split this script into smaller files.").waitFor();
      await eventually(async () => {
        assert.equal(await editor.innerText(), "SELECT 1;");
        assert.equal(await storedQuery(page), "SELECT 1;");
      });
      await page.getByRole("button", { name: "Run script" }).click();
      await eventually(async () => assert.deepEqual(await executed(page), ["SELECT 1;"]));
    } finally {
      await close();
    }
  });
});

describe("Format by the tab's database", () => {
  for (const [engine, source, draft, formatted] of [
    ["SQLite", "db1", "select j->>'$.a' from t where id = :id", "select\n  j ->> '$.a'\nfrom\n  t\nwhere\n  id = :id"],
    ["PostgreSQL", "remote:pg", "select a::int from t where b = $1", "select\n  a::int\nfrom\n  t\nwhere\n  b = $1"],
    ["MySQL", "remote:my", "select `a` from t limit 1", "select\n  `a`\nfrom\n  t\nlimit\n  1"],
  ]) {
    it(`formats a ${engine} draft in its dialect`, async () => {
      const { page, problems, close } = await openWith([{ id: "t1", title: engine, source, query: draft }]);
      try {
        await page.getByRole("textbox", { name: `${engine} query editor` }).waitFor();
        await page.getByRole("button", { name: "Format" }).click();
        await page.waitForFunction((text) => JSON.parse(localStorage.getItem("corvelleworks.sql.workspace.v1")).tabs[0].query === text, formatted);
        assert.deepEqual(problems, []);
      } finally {
        await close();
      }
    });
  }

  it("leaves a draft it cannot read unchanged and shows the formatter's message", async () => {
    const { page, close } = await openWith([{ id: "t1", title: "Broken", source: "db1", query: "select (((( from" }]);
    try {
      await page.getByRole("button", { name: "Format" }).click();
      await page.getByRole("alert").getByText("Parse error at token: «EOF» at line 1 column 17").waitFor();
      await eventually(async () => assert.equal(await storedQuery(page), "select (((( from"));
    } finally {
      await close();
    }
  });
});

describe("this platform's keys", () => {
  it("labels the run key and the new tab button with Ctrl and names only Ctrl in Help", async () => {
    const { page, close } = await openWith([{ id: "t1", title: "Keys", source: "db1", query: "" }]);
    try {
      await page.getByText("Ctrl+Enter", { exact: true }).waitFor();
      await page.getByRole("button", { name: "New query tab" }).hover();
      await page.getByText("New query tab (Ctrl+T)").waitFor();
      await page.evaluate(() => window.__fake.emit("sql://menu", "sql-help"));
      const help = page.getByRole("dialog", { name: "Help: Corvelle Works SQL" });
      await help.getByRole("button", { name: /Keyboard/ }).click();
      await help.getByText("Ctrl+Enter", { exact: true }).waitFor();
      await eventually(async () => assert.doesNotMatch(await help.innerText(), /Cmd|Command|⌘/));
    } finally {
      await close();
    }
  });
});

describe("this build's services, as the default build has them", () => {
  it("shows no usage switch, and Help and the Ask AI footnote say what is not configured", async () => {
    const { page, problems, close } = await openWith([{ id: "t1", title: "Services", source: "db1", query: "" }]);
    try {
      await page.getByRole("button", { name: "App settings" }).click();
      await page.getByText("This build sends no usage data: it has no analytics service.").waitFor();
      assert.equal(await page.getByRole("switch").count(), 0);
      assert.equal(await page.getByText("Google Analytics").count(), 0);
      await page.keyboard.press("Escape");

      await page.getByRole("button", { name: "Help" }).click();
      const help = page.getByRole("dialog", { name: "Help: Corvelle Works SQL" });
      await help.getByRole("button", { name: "Recovery, settings, and supported formats" }).click();
      await help.getByText(/Check for updates only says that this build has no update source, and Send feedback only says that this build has no feedback service\. This build sends no usage data\./).waitFor();
      await help.getByRole("button", { name: "Ask AI and what context it receives" }).click();
      await help.getByText(/no assistant service configured, so Ask AI cannot answer/).waitFor();
      await page.keyboard.press("Escape");
      await help.waitFor({ state: "hidden" });

      await page.getByRole("button", { name: "Ask AI" }).click();
      await page.getByRole("complementary", { name: "Ask AI" }).getByText("This build has no AI service, so nothing is sent. History stays on this device.").waitFor();
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });
});

describe("the dark editor", () => {
  it("colours keywords, strings and numbers with the dark style", async () => {
    const { page, close } = await openWith([{ id: "t1", title: "Dark", source: "db1", query: "SELECT 'text', 42" }], { colorScheme: "dark" });
    try {
      const editor = page.getByRole("textbox", { name: "SQLite query editor" });
      await editor.getByText("SELECT").waitFor();
      const colour = (text) => editor.getByText(text, { exact: true }).evaluate((el) => getComputedStyle(el).color);
      await eventually(async () =>
        assert.deepEqual(
          [await colour("SELECT"), await colour("'text'"), await colour("42")],
          ["rgb(196, 167, 255)", "rgb(159, 216, 159)", "rgb(245, 178, 107)"],
        ),
      );
    } finally {
      await close();
    }
  });
});
