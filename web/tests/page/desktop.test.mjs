// Inside a fake native shell: menu choices, quit requests, AI-app drafts, links and the Explorer.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { eventually, launch, serveDistForFile, watchPage } from "./harness.mjs";
import { installFakeBridge, localSource } from "./fake-bridge.mjs";

const site = serveDistForFile();

// Answers the fake bridge does not know: dismissed file dialogs, the MCP and update commands.
function extendBridge(extra) {
  const bridge = window.__CVW_NATIVE__;
  const base = bridge.invoke.bind(bridge);
  const records = new Map(extra.sources.map((s) => [s.id, s]));
  const table = {
    sql_open: () => null,
    sql_save_query: () => null,
    sql_read_file: () => "select 42;",
    sql_writable: ({ id, enabled }) => ({ ...records.get(id), writable: enabled }),
    mcp_status: () => ({ running: false, url: "http://127.0.0.1:47824/mcp", command: "/usr/bin/corvelle-works-sql" }),
    mcp_respond: () => null,
    update_check: () => null,
    open_external: () => null,
    sql_quit: () => {
      if (extra.quitRefusal) throw extra.quitRefusal;
      return null;
    },
  };
  bridge.invoke = async (name, args) => {
    if (!(name in table)) return base(name, args);
    window.__fake.calls.push([name, args ?? null]);
    return table[name](args ?? {});
  };
}

async function openShell({ sources = [], schema = [], recent = [], quitRefusal = null } = {}) {
  const browser = await launch();
  const { page } = browser;
  const problems = await watchPage(page);
  await page.addInitScript(installFakeBridge, { sources, open: sources, schema, recent });
  await page.addInitScript(extendBridge, { sources, quitRefusal });
  await page.goto(`${site.origin}/`);
  await page.getByRole("main", { name: "Corvelle Works SQL workspace" }).waitFor();
  // The desktop part has mounted once it asked for the server's status.
  await page.waitForFunction(() => window.__fake.calls.some((c) => c[0] === "mcp_status"));
  return { page, problems, close: browser.close };
}

const calls = (page, name) => page.evaluate((n) => window.__fake.calls.filter((c) => c[0] === n).map((c) => c[1]), name);
const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]);
const alert = (page) => page.getByRole("alert");

describe("menu choices", () => {
  it("open dialogs of each kind, a new tab, saving, help, AI apps, databases and updates", async () => {
    const { page, problems, close } = await openShell({ sources: [localSource("db1")] });
    try {
      for (const id of ["sql-open", "sql-open-sqlite", "sql-open-csv", "sql-open-sql", "sql-new"]) {
        const before = (await calls(page, "sql_open")).length;
        await emit(page, "sql://menu", id);
        await page.waitForFunction((n) => window.__fake.calls.filter((c) => c[0] === "sql_open").length > n, before);
      }
      await eventually(async () => {
        assert.deepEqual(await calls(page, "sql_open"), [
          { create: false, kind: null },
          { create: false, kind: "sqlite" },
          { create: false, kind: "csv" },
          { create: false, kind: "sql" },
          { create: true, kind: null },
        ]);
      });

      const tabs = await page.getByRole("tab").count();
      await emit(page, "sql://menu", "sql-new-query");
      await page.waitForFunction((n) => document.querySelectorAll('[role="tab"]').length === n + 1, tabs);
      await emit(page, "sql://menu", "sql-save");
      await page.waitForFunction(() => window.__fake.calls.some((c) => c[0] === "sql_save_query"));

      await emit(page, "sql://menu", "sql-help");
      await page.getByRole("dialog", { name: "Help: Corvelle Works SQL" }).waitFor();
      await page.keyboard.press("Escape");
      await page.getByRole("dialog").waitFor({ state: "detached" });

      await emit(page, "sql://menu", "sql-connect");
      await page.getByRole("dialog", { name: "Connect AI Apps" }).getByText("Server stopped").waitFor();
      await page.keyboard.press("Escape");
      await page.getByRole("dialog").waitFor({ state: "detached" });

      await emit(page, "sql://menu", "sql-connect-database");
      await page.getByRole("dialog", { name: "Connect database" }).waitFor();
      await page.keyboard.press("Escape");
      await page.getByRole("dialog").waitFor({ state: "detached" });

      // The same id twice in a row takes effect twice.
      for (let i = 1; i <= 2; i++) {
        await emit(page, "sql://menu", "sql-updates");
        await page.getByRole("dialog", { name: "SQL app updates" }).getByText("Corvelle Works SQL 0.1.4 is up to date.").waitFor();
        await eventually(async () => assert.equal((await calls(page, "update_check")).length, i));
        await page.keyboard.press("Escape");
        await page.getByRole("dialog").waitFor({ state: "detached" });
      }

      const count = (await page.evaluate(() => window.__fake.calls.length));
      // An unknown id does nothing; Send feedback opens its own dialog, which calls nothing. Menu
      // choices take effect in order, so once that dialog is open the unknown one was handled.
      await emit(page, "sql://menu", "sql-no-such-item");
      await emit(page, "sql://menu", "sql-feedback");
      await page.getByRole("dialog").getByText("No database contents are included automatically", { exact: false }).waitFor();
      assert.equal(await page.getByRole("dialog").count(), 1);
      assert.equal(await page.evaluate(() => window.__fake.calls.length), count);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  it("shows the CSV notice instead of saving from a CSV tab", async () => {
    const { page, close } = await openShell({ sources: [localSource("people", "csv")] });
    try {
      await page.getByRole("button", { name: "people.csv", exact: true }).click();
      await page.getByRole("tab", { name: "people.csv" }).waitFor();
      await emit(page, "sql://menu", "sql-save");
      await page.getByText("Use Save edited CSV to save CSV cell changes explicitly.").waitFor();
      assert.deepEqual(await calls(page, "sql_save_query"), []);
    } finally {
      await close();
    }
  });
});

describe("quit requests", () => {
  it("quit when nothing is pending, and show the back end's refusal", async () => {
    for (const refusal of [null, "Finish or cancel the running query before quitting."]) {
      const { page, close } = await openShell({ sources: [localSource("db1")], quitRefusal: refusal });
      try {
        await emit(page, "sql://quit-request", null);
        await page.waitForFunction(() => window.__fake.calls.some((c) => c[0] === "sql_quit"));
        if (refusal) await alert(page).getByText(refusal).waitFor();
        else assert.equal(await alert(page).count(), 0);
      } finally {
        await close();
      }
    }
  });
});

describe("drafts of AI apps", () => {
  it("opens an MCP draft tab without running it, and refuses a source whose grant is gone", async () => {
    const granted = localSource("granted", "sqlite", { mcpSchema: true });
    const { page, problems, close } = await openShell({ sources: [granted, localSource("hidden")] });
    try {
      await emit(page, "mcp://call", { id: "call-1", name: "create_sql_query", arguments: { source: "granted", query: "select count(*) from t" } });
      await page.getByRole("tab", { name: "MCP draft", selected: true }).waitFor();
      await page.getByRole("textbox", { name: "SQLite query editor" }).getByText("select count(*) from t").waitFor();
      await page.getByText("Your AI app created a query draft. It has not been executed.").waitFor();
      await page.waitForFunction(() => window.__fake.calls.some((c) => c[0] === "mcp_respond"));
      await eventually(async () => {
        assert.deepEqual(await calls(page, "mcp_respond"), [
          { id: "call-1", result: { content: [{ type: "text", text: '{"drafted":true,"executed":false}' }] } },
        ]);
      });

      await emit(page, "mcp://call", { id: "call-2", name: "create_sql_query", arguments: { source: "hidden", query: "select 1" } });
      await page.waitForFunction(() => window.__fake.calls.filter((c) => c[0] === "mcp_respond").length === 2);
      await eventually(async () => {
        assert.deepEqual((await calls(page, "mcp_respond"))[1], {
          id: "call-2",
          result: { isError: true, content: [{ type: "text", text: "Source access was revoked." }] },
        });
      });
      assert.equal(await page.getByRole("tab", { name: "MCP draft" }).count(), 1);
      assert.deepEqual(await calls(page, "sql_execute"), []);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });
});

describe("links", () => {
  it("opens other origins and mail outside, keeps fragments and other schemes in the page", async () => {
    const { page, close } = await openShell();
    try {
      await page.evaluate(() => {
        for (const [href, text] of [["https://example.org/x", "web"], ["mailto:a@example.org", "mail"], ["#top", "here"], ["ftp://example.org/f", "ftp"]]) {
          const a = document.createElement("a");
          a.href = href;
          a.textContent = text;
          a.addEventListener("click", (e) => e.href === undefined && a.href.startsWith("ftp") && e.preventDefault());
          document.body.appendChild(a);
        }
      });
      for (const name of ["web", "mail", "here", "ftp"]) await page.getByRole("link", { name }).click();
      await eventually(async () => assert.deepEqual(await calls(page, "open_external"), [{ url: "https://example.org/x" }, { url: "mailto:a@example.org" }]));
      assert.equal(await page.evaluate(() => window.open("https://example.org/w")), null);
      await eventually(async () => assert.deepEqual((await calls(page, "open_external")).at(-1), { url: "https://example.org/w" }));
      // This build has no website address: own-origin links open nothing and say so.
      assert.equal(await page.evaluate(() => window.open("/pricing")), null);
      await page.getByText("This build has no website address, so the link was not opened.").waitFor();
    } finally {
      await close();
    }
  });
});

describe("explorer", () => {
  const schema = [
    {
      name: "orders",
      kind: "table",
      ddl: "CREATE TABLE orders (id INTEGER PRIMARY KEY, note)",
      columns: [
        { name: "id", dataType: "INTEGER", notNull: false, defaultValue: null, primaryKey: true },
        { name: "note", dataType: "", notNull: false, defaultValue: null, primaryKey: false },
      ],
      indexes: [["orders_note", true]],
      foreignKeys: [["id", "people", "order_id"]],
    },
    { name: "people", kind: "view", ddl: "CREATE VIEW people AS SELECT 1", columns: [], indexes: [], foreignKeys: [] },
  ];

  it("switches writes after the confirmation, searches, previews and restores history", async () => {
    const { page, problems, close } = await openShell({ sources: [localSource("shop")], schema });
    try {
      const explorer = page.getByRole("complementary", { name: "Explorer" });
      await explorer.getByRole("button", { name: "shop.sqlite", exact: true }).click();
      await explorer.getByText("Read-only").waitFor();
      await explorer.getByRole("button", { name: "Enable writes" }).click();
      const confirm = page.getByRole("dialog", { name: "Enable writes to this database?" });
      await confirm.getByText("SQL you run can change or delete data in shop.sqlite.", { exact: false }).waitFor();
      await confirm.getByRole("button", { name: "Keep read-only" }).click();
      await confirm.waitFor({ state: "detached" });
      assert.deepEqual(await calls(page, "sql_writable"), []);
      await explorer.getByRole("button", { name: "Enable writes" }).click();
      await confirm.getByRole("button", { name: "Enable writes" }).click();
      await explorer.getByText("Writes enabled").waitFor();
      await explorer.getByRole("button", { name: "Lock" }).click();
      await explorer.getByText("Read-only").waitFor();
      await eventually(async () => assert.deepEqual(await calls(page, "sql_writable"), [{ id: "shop", enabled: true }, { id: "shop", enabled: false }]));

      const search = explorer.getByRole("textbox", { name: "Search database objects" });
      await search.fill("NOTE");
      await explorer.locator("summary").filter({ hasText: /^people/ }).waitFor({ state: "detached" });
      await explorer.locator("summary").filter({ hasText: /^orders/ }).click();
      await explorer.getByText("◇ id").waitFor();
      await explorer.getByText("ANY").waitFor();
      await explorer.getByText("Definition & relationships").click();
      await explorer.getByText("Unique index: orders_note").waitFor();
      await explorer.getByText("id → people.order_id").waitFor();
      await explorer.getByRole("button", { name: "Preview rows" }).click();
      await page.getByRole("tab", { name: "orders", selected: true }).waitFor();
      await page.getByRole("textbox", { name: "SQLite query editor" }).getByText('SELECT * FROM "orders" LIMIT 200;').waitFor();
      await search.fill("zzz");
      await explorer.locator("summary").filter({ hasText: /^orders/ }).waitFor({ state: "detached" });
      assert.equal(await explorer.getByText("No user tables or views.").count(), 0);

      await page.keyboard.press("Control+Enter");
      await explorer.getByRole("button", { name: /Query history\s*1/ }).click();
      const history = page.getByRole("dialog", { name: "Local query history" });
      await history.getByText(/ · success$/).waitFor();
      await history.getByRole("button", { name: "Restore as draft" }).click();
      await history.waitFor({ state: "detached" });
      await page.getByRole("tab", { name: "History draft", selected: true }).waitFor();
      await eventually(async () => assert.equal((await calls(page, "sql_execute")).length, 1));
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });
});
