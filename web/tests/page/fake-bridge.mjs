// A local source's record as the back end gives it.
export const localSource = (id, kind = "sqlite", over = {}) => ({
  id,
  name: `${id}.${kind}`,
  path: `/data/${id}.${kind}`,
  kind,
  writable: false,
  mcpSchema: false,
  mcpRows: false,
  session: "s",
  revision: 0,
  ...over,
});

// Installed with page.addInitScript before the page loads: a stand-in for the desktop shell's
// window.__CVW_NATIVE__ that answers from a small table and lets the test fire shell events.
export function installFakeBridge(config) {
  const listeners = new Map();
  const calls = [];
  let dragHandler = null;
  const sources = new Map(config.sources.map((s) => [s.id, s]));
  const answers = {
    sql_bootstrap: () => ({ recent: config.recent ?? [], sources: config.open ?? [], profiles: [], transactions: [] }),
    sql_open_recent: ({ id }) => {
      if (!sources.has(id)) throw "This file is no longer in recent files. Use Open file to locate it.";
      return sources.get(id);
    },
    sql_schema: () => config.schema ?? [],
    sql_execute: ({ sql, offset }) => {
      if (config.runError) throw config.runError;
      // The transaction statements move the connection's state as the engine does.
      if (/^\s*BEGIN\b/i.test(sql)) autocommit = false;
      else if (/^\s*(COMMIT|ROLLBACK)\b/i.test(sql)) autocommit = true;
      if (config.shape) return wideAnswer(sql, offset ?? 0);
      // With config.pageRows the answer is one page of a longer read-only result.
      const count = config.pageRows ?? 1;
      const rows = Array.from({ length: count }, (_, i) => [{ kind: "integer", value: String((offset ?? 0) + i + 1) }]);
      return {
        sets: [{ sql, columns: ["n"], rows, truncated: !!config.pageRows, truncatedCells: false, affected: 0, readonly: true }],
        elapsedMs: 1,
        autocommit,
        revision: 1,
      };
    },
    // With config.exportRows the save dialog is taken and that many rows written; else dismissed.
    sql_export: () => config.exportRows ?? null,
    sql_readonly: ({ sql }) => ({
      sets: [{ sql, columns: ["detail"], rows: [[{ kind: "text", value: "SCAN t" }]], truncated: false, truncatedCells: false, affected: 0, readonly: true }],
      elapsedMs: 1,
      autocommit: true,
      revision: 1,
    }),
    sql_quit: () => null,
  };
  // With config.shape [rows, columns] every run answers a page of that size, built once; its
  // first cell names the run so a test can tell one answer's grid from the last.
  let wide = null;
  let autocommit = true;
  let runs = 0;
  const wideAnswer = (sql, offset) => {
    const [rowCount, columnCount] = config.shape;
    wide ??= {
      columns: Array.from({ length: columnCount }, (_, c) => `column_${c + 1}`),
      rows: Array.from({ length: rowCount }, (_, r) =>
        Array.from({ length: columnCount }, (_, c) => (c % 3 === 2 ? { kind: "null", value: null } : c % 3 === 1 ? { kind: "text", value: `text ${r + 1}.${c + 1}` } : { kind: "integer", value: String(r * columnCount + c) }))),
    };
    runs += 1;
    const rows = wide.rows.slice();
    // window.__fake.firstCell, when set, stands in for that first cell.
    rows[0] = [window.__fake.firstCell ?? { kind: "text", value: `run ${runs} at ${offset}` }, ...rows[0].slice(1)];
    window.__fake.answeredAt = performance.now();
    return {
      sets: [{ sql, columns: wide.columns, rows, truncated: config.shape[2] ?? true, truncatedCells: false, affected: 0, readonly: true }],
      elapsedMs: 1,
      autocommit,
      revision: 1,
    };
  };
  window.__fake = {
    calls,
    emit(event, payload) {
      for (const handler of listeners.get(event) ?? []) handler(payload);
    },
    drag(type) {
      dragHandler?.({ type });
    },
    hold() {
      // Keeps the next sql_execute or sql_export pending until release() is called.
      let release;
      window.__fake.pending = new Promise((done) => (release = done));
      window.__fake.release = release;
    },
  };
  window.__CVW_NATIVE__ = {
    async invoke(name, args) {
      calls.push([name, args ?? null]);
      if ((name === "sql_execute" || name === "sql_export") && window.__fake.pending) await window.__fake.pending;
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
    onDragDrop(handler) {
      dragHandler = handler;
      return () => (dragHandler = null);
    },
  };
}
