// Installed with page.addInitScript: a stand-in shell that holds CSV files in memory and answers
// the preview, save, import, connect and MCP commands the way the back end does.
export function installFakeFiles(config) {
  const listeners = new Map();
  const calls = [];
  const files = new Map(Object.entries(config.files ?? {}));
  let mcp = { running: false, url: "http://127.0.0.1:47824/mcp", command: "/usr/bin/corvelle-works-sql" };
  let clock = 1;
  const record = (id, extra = {}) => ({
    id, name: id.replace(/^local:/, ""), path: `/data/${id}`, kind: "csv", writable: false,
    mcpSchema: false, mcpRows: false, session: "s1", revision: 0, ...extra,
  });
  const sources = new Map((config.sources ?? []).map((s) => [s.id, s]));
  for (const id of files.keys()) if (!sources.has(id)) sources.set(id, record(id));
  for (const f of files.values()) f.fingerprint = `${f.text.length}:${clock++}`;
  const lines = (f) => f.text.split("\n").filter((l) => l !== "").map((l) => l.split(","));
  const answers = {
    sql_bootstrap: () => ({ recent: [], sources: [], profiles: config.profiles ?? [], transactions: [] }),
    sql_open_recent: ({ id }) => {
      if (!sources.has(id)) throw "This file is no longer in recent files. Use Open file to locate it.";
      return sources.get(id);
    },
    sql_schema: () => [],
    sql_preview: ({ id, options, offset }) => {
      const f = files.get(id);
      if (!f) throw "This source is not open. Open it again from Explorer.";
      const all = lines(f);
      const columns = options.header ? all[0] : all[0].map((_, i) => `column_${i + 1}`);
      const data = options.header ? all.slice(1) : all;
      const rows = data.slice(offset, offset + 200);
      if (rows.some((r) => r.length > 200)) {
        return { columns, rows: [], inferredTypes: columns.map(() => "TEXT"), hasMore: false, delimiter: ",",
          fingerprint: f.fingerprint, refusal: "CSV preview supports up to 200 columns and 32 KiB per cell. Import the file into SQLite to query a narrower selection." };
      }
      return { columns, rows, inferredTypes: columns.map((_, i) => (rows.every((r) => /^-?\d+$/.test(r[i])) ? "INTEGER" : "TEXT")),
        hasMore: offset + 200 < data.length, delimiter: ",", fingerprint: f.fingerprint };
    },
    sql_save_csv: ({ id, fingerprint, edits }) => {
      const f = files.get(id);
      if (f.fingerprint !== fingerprint) throw "The CSV changed on disk. Reopen it before saving; your original was not overwritten.";
      const all = lines(f);
      for (const e of edits) all[e.row + 1][e.column] = e.value;
      const target = config.saveTo ?? id;
      files.set(target, { text: all.map((r) => r.join(",")).join("\n") + "\n", fingerprint: `${f.text.length}:${clock++}` });
      const saved = record(target);
      sources.set(target, saved);
      return saved;
    },
    sql_analysis: () => record("local:analysis", { name: "Analysis.sqlite", kind: "sqlite", writable: true }),
    sql_import_csv: ({ id }) => lines(files.get(id)).length - 1,
    sql_connect: ({ request }) => {
      if (request.password !== config.password) throw `password authentication failed for user "${request.profile.username}"`;
      return { id: "remote:1", name: request.profile.name, path: "", kind: request.profile.kind, writable: false,
        mcpSchema: false, mcpRows: false, session: "r1", revision: 0 };
    },
    sql_connection_file: ({ kind }) => (config.chosenFiles ?? {})[kind] ?? null,
    mcp_status: () => mcp,
    mcp_set_enabled: ({ enabled }) => (mcp = { ...mcp, running: enabled }),
    sql_grant: ({ id, schema, rows }) => {
      const s = { ...sources.get(id), mcpSchema: schema, mcpRows: rows };
      sources.set(id, s);
      return s;
    },
  };
  window.__fake = {
    calls,
    // Another program rewrote the file: same text, new modification time.
    touch(id) {
      files.get(id).fingerprint = `${files.get(id).text.length}:${clock++}`;
    },
    file: (id) => files.get(id)?.text,
  };
  window.__CVW_NATIVE__ = {
    async invoke(name, args) {
      calls.push([name, args ?? null]);
      const answer = answers[name];
      if (!answer) throw `Unknown command ${name}`;
      return answer(args ?? {});
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event).delete(handler);
    },
    version: () => "0.1.4",
    onDragDrop: () => () => undefined,
  };
}
