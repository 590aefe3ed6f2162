// The CSV view, the import panel and the connect dialogs in Chromium against an in-memory shell.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { eventually, launch, outputDir, seedWorkspace, serveDistForFile, watchPage } from "./harness.mjs";
import { installFakeFiles } from "./fake-files.mjs";

const CSV = "local:people.csv";
const PEOPLE = "id,name\n1,Ann\n2,Bob\n3,Cy\n";
const site = serveDistForFile();

// Opens the page with the CSV tab restored, so the view reads its first page at once.
async function openCsvPage(bridge = {}, text = PEOPLE) {
  const browser = await launch();
  const { page } = browser;
  const problems = await watchPage(page);
  const record = { tabs: [{ id: "t1", title: "people.csv", source: CSV, query: "", kind: "csv" }], activeTab: "t1", sources: [CSV], history: [] };
  await seedWorkspace(page, record);
  await page.addInitScript(installFakeFiles, { files: { [CSV]: { text } }, ...bridge });
  await page.goto(`${site.origin}/`);
  await view(page).waitFor();
  await view(page).locator("table").waitFor();
  return { page, problems, close: browser.close };
}

const view = (page) => page.getByRole("region", { name: "CSV file preview" });
const calls = (page, name) => page.evaluate((n) => window.__fake.calls.filter((c) => c[0] === n).map((c) => c[1]), name);
const editsBar = (page, n) => page.getByText(`${n} unsaved cell edits. Import uses disk content: save edits first.`);

async function editCell(page, label, value) {
  await page.getByLabel("Edit cells").check();
  await page.getByLabel(label, { exact: true }).fill(value);
}

describe("CSV view", () => {
  it("edits cells, keeps them across a reload, and shows edit mode", async () => {
    const { page, problems, close } = await openCsvPage();
    try {
      await editCell(page, "name, row 2", "Zed");
      await editCell(page, "id, row 3", "30");
      await editsBar(page, 2).waitFor();
      await eventually(async () => {
        assert.equal(await page.getByLabel("CSV delimiter").isDisabled(), true);
        assert.equal(await page.getByRole("button", { name: "Import into SQLite..." }).isDisabled(), true);
      });
      await page.screenshot({ path: join(outputDir, "csv-edit-mode.png") });
      await page.reload();
      await view(page).locator("table").waitFor();
      await editsBar(page, 2).waitFor();
      await eventually(async () => {
        assert.equal(await view(page).getByTitle("Zed").count(), 1);
        const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("corvelleworks.sql.csv.v1:local:people.csv")));
        assert.deepEqual(stored.edits, [{ row: 1, column: 1, value: "Zed" }, { row: 2, column: 0, value: "30" }]);
      });
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  it("refuses old edits on a file changed on disk until they are discarded", async () => {
    const { page, close } = await openCsvPage();
    try {
      await editCell(page, "name, row 1", "Ada");
      await page.evaluate((id) => window.__fake.touch(id), CSV);
      await page.getByRole("button", { name: "Refresh" }).click();
      await page.getByText("The CSV changed on disk. Existing edits cannot be safely applied.", { exact: false }).waitFor();
      await eventually(async () => {
        assert.equal(await view(page).locator("table").count(), 0);
        assert.equal(await page.getByRole("button", { name: "Save edited CSV..." }).isDisabled(), true);
        // The edits cannot be saved anywhere, so they are listed to copy.
        assert.deepEqual(JSON.parse(await page.getByLabel("Unsaved cell edits").innerText()), [{ row: 1, column: 2, value: "Ada" }]);
      });
      await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
      await page.getByRole("button", { name: "Copy edits" }).click();
      await page.getByText("Edits copied.").waitFor();
      await eventually(async () => assert.deepEqual(JSON.parse(await page.evaluate(() => navigator.clipboard.readText())), [{ row: 1, column: 2, value: "Ada" }]));
      await editsBar(page, 1).waitFor();
      await page.getByRole("button", { name: "Discard cell edits" }).click();
      await view(page).locator("table").waitFor();
      await eventually(async () => {
        assert.equal(await editsBar(page, 1).count(), 0);
        assert.equal(await page.getByText("CSV needs attention").count(), 0);
      });
    } finally {
      await close();
    }
  });

  it("saves an edited copy and shows it in its own tab", async () => {
    const { page, close } = await openCsvPage({ saveTo: "local:copy.csv" });
    try {
      await editCell(page, "name, row 2", "Bea");
      await page.getByRole("button", { name: "Save edited CSV..." }).click();
      await page.getByText("Saved copy.csv.").waitFor();
      await page.getByRole("tab", { name: "copy.csv", selected: true }).waitFor();
      await eventually(async () => {
        const [args] = await calls(page, "sql_save_csv");
        assert.deepEqual(args.edits, [{ row: 1, column: 1, value: "Bea" }]);
        assert.equal(args.options.delimiter, "auto");
        assert.equal(await page.evaluate(() => window.__fake.file("local:copy.csv")), "id,name\n1,Ann\n2,Bea\n3,Cy\n");
        assert.equal(await page.evaluate(() => window.__fake.file("local:people.csv")), PEOPLE);
      });
    } finally {
      await close();
    }
  });

  it("imports with renamed columns and chosen types, then opens the table's query", async () => {
    const { page, close } = await openCsvPage();
    try {
      await page.getByRole("button", { name: "Import into SQLite..." }).click();
      await eventually(async () => assert.equal(await page.getByLabel("New table name").inputValue(), "people"));
      await page.getByLabel("Imported name for column 1").fill("person_id");
      await page.getByLabel("Type for person_id").selectOption("INTEGER");
      await page.getByText("Suggested: INTEGER").waitFor();
      await page.getByLabel("New table name").fill("   ");
      await eventually(async () => assert.equal(await page.getByRole("button", { name: "Create table and import" }).isDisabled(), true));
      await page.getByLabel("New table name").fill("staff");
      await page.getByRole("button", { name: "Create table and import" }).click();
      await page.getByText("Imported 3 rows into Analysis.sqlite → staff. The original CSV is unchanged.").waitFor();
      await page.getByRole("tab", { name: "staff", selected: true }).waitFor();
      await eventually(async () => {
        const [args] = await calls(page, "sql_import_csv");
        assert.deepEqual(args.columns, [{ source: 0, name: "person_id", dataType: "INTEGER" }, { source: 1, name: "name", dataType: "TEXT" }]);
        assert.equal(args.database, "local:analysis");
        assert.equal(args.table, "staff");
        assert.match(args.fingerprint, /^\d+:\d+$/);
      });
      await page.getByRole("textbox", { name: "SQLite query editor" }).getByText('SELECT * FROM "staff" LIMIT 200;').waitFor();
    } finally {
      await close();
    }
  });

  it("imports a file the preview refuses, through the panel its refusal still opens", async () => {
    const header = Array.from({ length: 201 }, (_, i) => `c${i + 1}`).join(",");
    const row = Array.from({ length: 201 }, (_, i) => String(i)).join(",");
    const { page, close } = await openCsvPage({}, `${header}\n${row}\n${row}\n`);
    try {
      await page.getByText("CSV preview supports up to 200 columns and 32 KiB per cell.", { exact: false }).waitFor();
      await page.getByRole("button", { name: "Import into SQLite..." }).click();
      await eventually(async () => assert.equal(await page.getByLabel("Imported name for column 201").inputValue(), "c201"));
      await page.getByRole("button", { name: "Create table and import" }).click();
      await page.getByText("Imported 2 rows into Analysis.sqlite → people. The original CSV is unchanged.").waitFor();
      await eventually(async () => {
        const [args] = await calls(page, "sql_import_csv");
        assert.equal(args.columns.length, 201);
        assert.deepEqual(args.columns[200], { source: 200, name: "c201", dataType: "TEXT" });
        assert.match(args.fingerprint, /^\d+:\d+$/);
      });
    } finally {
      await close();
    }
  });
});

async function openShell(bridge) {
  const browser = await launch();
  const { page } = browser;
  await page.addInitScript(installFakeFiles, bridge);
  await page.goto(`${site.origin}/`);
  await page.getByText("Local workspace · no database cloud sync").waitFor();
  return { page, close: browser.close };
}

describe("Connect database", () => {
  it("stays open on a failure without the password, connects, and reuses the saved profile", async () => {
    const { page, close } = await openShell({ password: "s3cret" });
    try {
      await page.getByRole("button", { name: "Connect database" }).first().click();
      const dialog = page.getByRole("dialog", { name: "Connect database" });
      await dialog.getByLabel("Connection name").fill("Reporting");
      await dialog.getByLabel("Database engine").selectOption("mysql");
      await eventually(async () => assert.equal(await dialog.getByLabel("Database port").inputValue(), "3306"));
      await dialog.getByLabel("Database name").fill("sales");
      await dialog.getByLabel("Database username").fill("app");
      await dialog.getByLabel("Database password").fill("wrong");
      await page.screenshot({ path: join(outputDir, "connect-database-dialog.png") });
      await dialog.getByRole("button", { name: "Connect read-only" }).click();
      await dialog.getByText("Connection could not complete").waitFor();
      await dialog.getByText('password authentication failed for user "app"').waitFor();
      await eventually(async () => assert.equal(await dialog.getByLabel("Database password").inputValue(), ""));
      await dialog.getByLabel("Database password").fill("s3cret");
      await dialog.getByRole("button", { name: "Connect read-only" }).click();
      await dialog.waitFor({ state: "hidden" });
      await page.getByText("Connected read-only. Profile saved locally without a password. Nothing runs until you press Run.").waitFor();
      await eventually(async () => {
        const [request] = (await calls(page, "sql_connect")).slice(-1);
        assert.equal(JSON.stringify(request.request.profile),
          '{"name":"Reporting","kind":"mysql","host":"localhost","port":3306,"username":"app","database":"sales","tls":"verify","caFile":null,"ssh":null}');
        const storage = await page.evaluate(() => JSON.stringify(Object.assign({}, localStorage)));
        assert.equal(storage.includes("s3cret"), false);
      });

      await page.getByRole("button", { name: "Connect database" }).first().click();
      await dialog.getByLabel("Saved connection").click();
      await page.getByRole("option", { name: "Reporting (mysql)" }).click();
      await eventually(async () => {
        assert.equal(await dialog.getByLabel("Database name").inputValue(), "sales");
        assert.equal(await dialog.getByLabel("Database password").inputValue(), "");
      });
    } finally {
      await close();
    }
  });

  it("blocks an emptied port and keeps a dismissed key choice", async () => {
    const { page, close } = await openShell({ password: "x", chosenFiles: { ca: "/etc/ca.pem" } });
    try {
      await page.getByRole("button", { name: "Connect database" }).first().click();
      const dialog = page.getByRole("dialog", { name: "Connect database" });
      for (const [label, value] of [["Connection name", "n"], ["Database name", "d"], ["Database username", "u"]]) {
        await dialog.getByLabel(label).fill(value);
      }
      await dialog.getByLabel("Database port").fill("");
      await dialog.getByRole("button", { name: "Connect read-only" }).click();
      await eventually(async () => {
        assert.equal(await dialog.getByLabel("Database port").evaluate((e) => e.validity.valueMissing), true);
        assert.equal((await calls(page, "sql_connect")).length, 0);
      });
      await dialog.getByRole("button", { name: "Choose CA certificate..." }).click();
      await dialog.getByText("/etc/ca.pem").waitFor();
      await dialog.getByLabel("Database TLS").selectOption("disabled");
      await dialog.getByText("Database traffic is unencrypted.", { exact: false }).waitFor();
      await dialog.getByLabel("Connect through SSH tunnel").check();
      await dialog.getByText("Database host (from SSH server)").waitFor();
      await dialog.getByRole("button", { name: "Choose private key..." }).click();
      await dialog.getByText("Use SSH agent / default keys").waitFor();
    } finally {
      await close();
    }
  });
});

describe("Connect AI Apps", () => {
  it("switches the server on, grants schema and rows, and copies a setup", async () => {
    const db = { id: "local:shop.sqlite", name: "shop.sqlite", path: "/data/shop.sqlite", kind: "sqlite", writable: false,
      mcpSchema: false, mcpRows: false, session: "s", revision: 0 };
    const browser = await launch();
    const { page } = browser;
    try {
      await page.addInitScript(() => localStorage.setItem("corvelleworks.sql.workspace.v1",
        JSON.stringify({ tabs: [], activeTab: "", sources: ["local:shop.sqlite"], history: [] })));
      await page.addInitScript(installFakeFiles, { sources: [db] });
      await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: site.origin });
      await page.goto(`${site.origin}/`);
      await page.getByText("Local workspace · no database cloud sync").waitFor();
      await page.getByRole("button", { name: "Connect AI Apps" }).click();
      const dialog = page.getByRole("dialog", { name: "Connect AI Apps" });
      await dialog.getByText("Server stopped").waitFor();
      await dialog.getByLabel("Enable local SQL MCP server").check();
      await dialog.getByText("Listening on http://127.0.0.1:47824/mcp").waitFor();
      await eventually(async () => assert.equal(await dialog.getByLabel("Allow row queries").isDisabled(), true));
      await dialog.getByLabel("Share schema").check();
      await dialog.getByLabel("Allow row queries").check();
      await eventually(async () => assert.equal(await dialog.getByLabel("Allow row queries").isChecked(), true));
      await dialog.getByLabel("Share schema").uncheck();
      await page.waitForFunction(() => window.__fake.calls.filter((c) => c[0] === "sql_grant").length === 3);
      assert.deepEqual((await calls(page, "sql_grant")).map((a) => [a.schema, a.rows]), [[true, false], [true, true], [false, false]]);
      await eventually(async () => assert.match(await dialog.locator("pre").innerText(), /"command": "\/usr\/bin\/corvelle-works-sql"/));
      await dialog.getByLabel("Your AI app").selectOption("Claude Code");
      await page.screenshot({ path: join(outputDir, "connect-ai-apps-dialog.png") });
      await dialog.getByRole("button", { name: "Copy setup" }).click();
      await dialog.getByRole("button", { name: "Copied" }).waitFor();
      await eventually(async () => {
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()),
          "claude mcp add --transport http corvelle-works-sql http://127.0.0.1:47824/mcp");
      });
    } finally {
      await browser.close();
    }
  });
});

describe("Help", () => {
  it("opens on its first section, expands more than one, and closes with Escape", async () => {
    const { page, close } = await openShell({});
    try {
      await page.getByRole("button", { name: "Help" }).click();
      const dialog = page.getByRole("dialog", { name: "Help: Corvelle Works SQL" });
      const start = dialog.getByRole("button", { name: "Start here: open a database or query a CSV" });
      const csv = dialog.getByRole("button", { name: "CSV/TSV preview, editing, and import" });
      await eventually(async () => {
        assert.equal(await start.getAttribute("aria-expanded"), "true");
        assert.equal(await csv.getAttribute("aria-expanded"), "false");
      });
      await csv.click();
      await dialog.getByText("Turn on Edit cells to make draft changes.", { exact: false }).waitFor();
      await eventually(async () => {
        assert.equal(await start.getAttribute("aria-expanded"), "true");
        assert.equal(await dialog.locator("strong", { hasText: "Open → Open SQLite database..." }).count(), 1);
      });
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "hidden" });
    } finally {
      await close();
    }
  });
});
