// The built-in manual: ten sections of short task-oriented paragraphs.
// In the texts, **words** are shown in bold and `words` in monospace.
import type { BuildServices } from "./serviceSettings";

export type HelpBlock = { kind: "p"; text: string } | { kind: "steps"; title: string; items: string[] } | { kind: "shortcuts" };

export interface HelpSection {
  value: string;
  heading: string;
  blocks: HelpBlock[];
}

export const SHORTCUTS: [string, string][] = [
  ["Ctrl+O", "Open a file"],
  ["Ctrl+T", "New query tab"],
  ["Ctrl+S", "Save SQL (for CSV edits, use Save edited CSV...)"],
  ["Ctrl+Enter", "Run selection/current SQL statement"],
  ["Escape", "Close a dialog"],
];

// What this build can reach decides how Help describes Ask AI, feedback, updates and usage data.
export function helpSections(services: BuildServices): HelpSection[] {
  return [
  {
    value: "start",
    heading: "Start here: open a database or query a CSV",
    blocks: [
      { kind: "steps", title: "SQLite database", items: [
        "Choose **Open → Open SQLite database...** in the top toolbar, or drop a .sqlite, .sqlite3, or .db file into the app window.",
        "Expand a table in the left Explorer and choose **Preview rows**. This creates a query draft; it does not run it.",
        "Check the **Query database** selector above the editor, then press **Run statement**. Results appear below.",
      ] },
      { kind: "steps", title: "CSV or TSV file", items: [
        "Choose **Open → Open CSV/TSV file...**, or drop the file into the app. It opens in a preview tab; no database is needed.",
        "Check the delimiter and **Header row** controls above the preview.",
        "To query the whole file, choose **Import into SQLite...**. Pick **Local Analysis.sqlite** or an open writable database, name the new table, and review column names/types.",
        "Choose **Create table and import**. A SQL tab opens for the imported table. Press **Run statement** to see results.",
      ] },
      { kind: "p", text: "Import another CSV into the same database to join the two tables with SQL. Imports are snapshots: the original CSV and imported table do not update each other." },
    ],
  },
  {
    value: "remote",
    heading: "Connect PostgreSQL or MySQL, directly or through SSH",
    blocks: [
      { kind: "p", text: "Choose **Connect database** in the toolbar or Open menu. Select PostgreSQL/MySQL and enter a name, host, port, database, username, and password. Connections start read-only. Profiles save locally **without passwords**; use **Saved connections** in Explorer to reconnect." },
      { kind: "p", text: "**Database TLS** verifies the certificate and database hostname by default. Choose a custom CA certificate if needed. Disabling TLS explicitly allows unencrypted database traffic; SSH protects only the connection to the SSH server, not its onward database connection." },
      { kind: "p", text: "Enable **Connect through SSH tunnel** for the built-in macOS/Linux tunnel. Enter the SSH host/user/port and select a private key, or use your SSH agent. Unlock encrypted keys in the agent first. Host keys must be trusted in system `known_hosts` or a selected trusted file. The app never accepts unknown keys automatically. SSH passwords and interactive prompts are not supported." },
      { kind: "p", text: "The **Database host** is reached from the SSH server; TLS still verifies that original database hostname. The app stops its own tunnel on disconnect. No separate tunnel command is needed." },
      { kind: "p", text: "Browse table/view columns in Explorer and choose **Preview rows**. Completion and identifier quoting follow the selected engine. Schema refresh waits until open transactions finish and disconnects on a 15-second timeout. Full remote DDL/index/foreign-key inspection and remote CSV import are not yet available." },
      { kind: "p", text: "Use a minimally privileged server account. Read-only transactions are not a sandbox for privileged server functions. Enable writes explicitly for manual DML/table DDL. MySQL DDL is refused inside an app transaction because it may commit implicitly. Session settings, procedures, and server administration are excluded." },
      { kind: "p", text: "Remote queries and full exports have a 120-second limit. Cancellation or connection loss disconnects the source; reconnect deliberately and verify earlier write outcomes before retrying. After a SQL error in an open transaction, **Rollback** is required before further SQL or Commit, even if the server already rolled it back. Explain/export require finishing open transactions. Remote JSON exports preserve non-null values as strings, including large integers and decimals." },
      { kind: "p", text: "Additional PostgreSQL types, including enums and arrays, display their server text. MySQL BOOLEAN values remain integers; YEAR retains four digits. Binary data, BIT, and GEOMETRY use base64. MySQL `utf8mb4_bin` text may also appear as binary: use `CAST(column_name AS CHAR) COLLATE utf8mb4_general_ci` to display it as text." },
      { kind: "p", text: "Ask AI can explain and draft remote SQL, but cannot execute it. Remote sources are not exposed to MCP. SQLite AI/MCP behavior is unchanged." },
    ],
  },
  {
    value: "files",
    heading: "Files, Explorer, and tabs",
    blocks: [
      { kind: "p", text: "**Open** in the top toolbar and **+** beside Explorer show the same menu: open SQLite, CSV/TSV, or SQL files, create a SQLite database, or connect PostgreSQL/MySQL. You can also drop supported files anywhere in the app window." },
      { kind: "p", text: "**Explorer** on the left lists only files you choose, not your whole disk. Select a database to browse its tables/views, search table or column names, and expand **Definition & relationships** for DDL, indexes, and foreign keys." },
      { kind: "p", text: "The **+** beside the editor tabs creates a query draft, not a database. Choose its target using **Query database**. Opening a .sql file loads text; it never executes it." },
      { kind: "p", text: "Use **Rename** above the SQL editor, or double-click a tab name. Use the tab's **×** to close it. Save important queries with **Save SQL...** before closing their drafts." },
      { kind: "p", text: "**Recent files** is below the open sources. If a file moved or is missing, use Open to locate it again." },
    ],
  },
  {
    value: "csv",
    heading: "CSV/TSV preview, editing, and import",
    blocks: [
      { kind: "p", text: "CSV controls are above the preview. **By extension** uses tab for .tsv and comma otherwise; it does not detect arbitrary delimiters. Choose semicolon, tab, or pipe explicitly when needed. Toggle **Header row** for files without headers." },
      { kind: "p", text: "Click a column heading to sort, or use **Filter this preview page...**. Both affect only the displayed page. Use **Previous**/**Next** below the grid to page, or import and use SQL for full-file filtering and sorting." },
      { kind: "p", text: "Turn on **Edit cells** to make draft changes. **Save edited CSV...** opens a save dialog; the original stays unchanged unless you deliberately save over it. **Discard cell edits** removes the draft edits. Save edits before importing: import reads the file on disk." },
      { kind: "p", text: "**Import into SQLite...** creates a new table and never replaces an existing one. TEXT is the default to preserve leading zeros and large identifiers. Choose INTEGER or REAL for numeric calculations; empty numeric cells become NULL. Suggested types are not applied automatically." },
      { kind: "p", text: "An import commits only when every row succeeds. Errors or cancellation roll back the import. **Refresh** re-reads the preview; if the source changed externally, resolve the warning before applying old edits." },
    ],
  },
  {
    value: "sql",
    heading: "Run SQL, enable writes, and use transactions",
    blocks: [
      { kind: "p", text: "Above the editor, **Query database** selects where this tab runs. The editor offers table/column completion for that database. **Format** formats the draft; **Explain** inspects a read-only query plan." },
      { kind: "p", text: "**Run statement** executes the selected text, or the statement at the cursor. **Run script** executes the whole tab and can produce multiple result sets. Nothing runs just because you open a file or restore a draft." },
      { kind: "p", text: "Existing databases open **Read-only**. Select the database in Explorer and choose **Enable writes** to allow manual SQL changes. New databases and Local Analysis.sqlite start writable. Use **Lock** in Explorer to return to read-only." },
      { kind: "p", text: "When writes are enabled, **Begin**, **Commit**, and **Rollback** appear above the editor. Begin a transaction before changes you may want to roll back. Outside a transaction, writes commit immediately. A script is not automatically one transaction: earlier statements may have committed when a later one fails." },
      { kind: "p", text: "Open transactions are shown above the editor and prevent normal quitting. Commit or roll back deliberately. Keep backups for important data. AI editor undo does not roll back database changes." },
    ],
  },
  {
    value: "results",
    heading: "Results, copying, full export, and cancellation",
    blocks: [
      { kind: "p", text: "**Results** is below the SQL editor, with duration and affected-row information. For multiple result sets, use the statement selector in its toolbar." },
      { kind: "p", text: "Previews show up to 200 rows per statement, with additional size limits. Large cells may be truncated. Use **Previous**/**Next** below eligible read-only results to page. Paging re-runs SQL; include `ORDER BY` for stable ordering." },
      { kind: "p", text: "Click a result cell to copy it. **Copy preview** copies only the displayed rows as typed JSON, not the complete result." },
      { kind: "p", text: "**Re-run & export all...** in the Results toolbar streams a complete read-only query to CSV or JSON. Export re-runs the query, so data may differ if the database changed. It is not limited to the visible preview." },
      { kind: "p", text: "While work is running, use **Cancel operation** in the bottom status bar. External AI calls have a separate **Cancel MCP query** control there." },
    ],
  },
  {
    value: "ai",
    heading: "Ask AI and what context it receives",
    blocks: [
      { kind: "p", text: "**Ask AI** in the top toolbar opens the right panel. Ask explains SQL and errors; Agent modes can inspect included schema and draft queries. Bounded read-only execution is available for SQLite only. Use **Agent + review** to approve editor changes." },
      { kind: "p", text: "Use the panel's **Context** controls to choose what is sent. Selected query text, schema, and errors can be sensitive. **Share result values** is off by default; local results can be displayed without sending those values back to AI." },
      { kind: "p", text: "AI cannot execute database writes, attach other databases, or access arbitrary files. It may draft write SQL for you to review and run manually. Its read-only queries have a 10-second limit and cannot read your open transaction; finish the transaction first." },
      { kind: "p", text: services.assistant
        ? "The hosted AI needs network access to reach its service. Local file and SQL tools remain available without AI."
        : "This build has no assistant service configured, so Ask AI cannot answer and sends nothing. Local file and SQL tools work without it." },
    ],
  },
  {
    value: "mcp",
    heading: "Connect external AI apps with MCP",
    blocks: [
      { kind: "p", text: "Choose **Connect AI Apps** in the top toolbar. Turn on **Enable local SQL MCP server**, then grant **Share schema** for each database you want to expose. Enable **Allow row queries** only when the client should receive query/plan values. Import CSV files into SQLite first." },
      { kind: "p", text: "Select **Your AI app** and use **Copy setup** for its configuration. Instructions are provided for Claude Desktop, Claude Code, Cursor, VS Code, and Codex." },
      { kind: "p", text: "Clients can inspect granted schema, create query drafts, and run bounded read-only queries. External queries appear in an MCP results tab; drafting a query does not execute it. Writes, arbitrary file access, and file exports are not allowed." },
      { kind: "p", text: "The server is off on each launch. Source permissions reset on restart or source close. External clients may forward permitted data to their own providers; Ask AI Context settings do not control them." },
    ],
  },
  {
    value: "recovery",
    heading: "Recovery, settings, and supported formats",
    blocks: [
      { kind: "p", text: "Query tabs/drafts, recent file references, history, CSV edit drafts, and window position recover locally. Recovery never replays SQL and is not a backup of your database files. Closing a query draft removes it from recovery." },
      { kind: "p", text: "**Query history** at the bottom of Explorer keeps the last 100 manual executions; of a long script it keeps the first 4,000 characters, marked as cut. **Restore as draft** opens text without running it. **Clear history** removes every entry. History may contain sensitive SQL literals." },
      { kind: "p", text: "If a recovery warning appears, use **Recovery options** and save important SQL/files before quitting. Database files and exported files live where you saved them." },
      { kind: "p", text: settingsText(services) },
      { kind: "p", text: "Supported inputs: SQLite, CSV/TSV, and .sql text files, plus PostgreSQL/MySQL connections. Query exports: CSV and JSON. DuckDB/Parquet files are not supported." },
    ],
  },
  {
    value: "shortcuts",
    heading: "Keyboard shortcuts",
    blocks: [
      { kind: "shortcuts" },
    ],
  },
];
}

function settingsText(services: BuildServices): string {
  const updates = services.updates
    ? "**Check for updates** looks for a newer release"
    : "**Check for updates** only says that this build has no update source";
  const feedback = services.feedback
    ? "**Send feedback** sends your message to the developers"
    : "**Send feedback** only says that this build has no feedback service";
  const usage = services.analytics
    ? "The usage data switch there turns product usage data on or off."
    : "This build sends no usage data.";
  return `The gear icon in the top toolbar opens **App settings**: ${updates}, and ${feedback}. ${usage} Appearance follows your system light/dark setting.`;
}
