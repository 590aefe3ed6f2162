import { describe, expect, it } from "vitest";
import type { ExecuteResult, SourceRecord } from "../lib/types";
import {
  assistantTools,
  contextItems,
  cutContextText,
  handleSqlToolCall,
  parseEditorToolCall,
  rowsItemId,
  SQL_TOOL_TEXTS as T,
  storageKey,
  toolStateKey,
  type AssistantStore,
  type AssistantView,
  type ToolCallContext,
} from "./sqlAssistant";

const source = (kind: string, extra: Partial<SourceRecord> = {}): SourceRecord => ({
  id: `${kind}:1`,
  name: "db",
  path: "/tmp/db",
  kind,
  writable: false,
  mcpSchema: false,
  mcpRows: false,
  session: "s1",
  revision: 3,
  ...extra,
});

const result: ExecuteResult = {
  sets: [{ sql: "select", columns: ["a"], rows: [[{ kind: "integer", value: "1" }]], truncated: false, truncatedCells: false, affected: 0, readonly: true }],
  elapsedMs: 1,
  autocommit: true,
  revision: 3,
};

function view(extra: Partial<AssistantView> = {}): AssistantView {
  const db = source("sqlite");
  return {
    database: db,
    schemaSource: db,
    schema: [],
    tab: { id: "tab1", query: "select 1" },
    error: "",
    display: undefined,
    busy: null,
    undo: null,
    ...extra,
  };
}

function fakeStore(v: AssistantView) {
  const calls: unknown[][] = [];
  const store: AssistantStore & { v: AssistantView } = {
    v,
    getSnapshot: () => store.v,
    aiCreate: (q) => calls.push(["create", q]),
    aiEdit: (id, q, e) => {
      if (store.v.tab?.id !== id || store.v.tab.query !== e) throw new Error("Query changed. Read the current query before editing.");
      calls.push(["edit", id, q, e]);
    },
    assistantRun: async (q, explain) => {
      calls.push(["run", q, explain]);
      return result;
    },
  };
  return { store, calls };
}

const context = (v: AssistantView, ids: string[] = ["schema", "query", "status"], mode: ToolCallContext["mode"] = "agent"): ToolCallContext => ({
  mode,
  includedContextIds: ids,
  toolStateKey: toolStateKey(v),
});

const signal = () => new AbortController().signal;

describe("argument checks", () => {
  it.each([
    ["create", "create_sql_query", { query: "select 1" }, { kind: "create", query: "select 1" }],
    ["exactly 20,000 units", "create_sql_query", { query: "x".repeat(20_000) }, { kind: "create", query: "x".repeat(20_000) }],
    ["update", "update_sql_query", { query: " q ", tab_id: "t", expected_query: "" }, { kind: "update", query: " q ", tabId: "t", expectedQuery: "" }],
  ])("accepts %s", (_n, name, args, expected) => expect(parseEditorToolCall(name, args)).toEqual(expected));

  it.each([
    ["a list", "create_sql_query", [], T.invalidArguments],
    ["null", "create_sql_query", null, T.invalidArguments],
    ["20,001 units", "create_sql_query", { query: "x".repeat(20_001) }, T.invalidQuery],
    ["blanks only", "create_sql_query", { query: " \n " }, T.invalidQuery],
    ["a number", "create_sql_query", { query: 5 }, T.invalidQuery],
    ["update without tab", "update_sql_query", { query: "q", expected_query: "" }, T.invalidEditor],
    ["another tool", "run_sql_readonly", { query: "q" }, T.invalidEditor],
  ])("refuses %s", (_n, name, args, text) => expect(() => parseEditorToolCall(name, args)).toThrow(text));
});

describe("tools and context", () => {
  it("offers five tools for SQLite and three naming the engine for a remote database", () => {
    expect(assistantTools(view()).map((t) => t.name)).toEqual([
      "create_sql_query",
      "update_sql_query",
      "inspect_sql_schema",
      "explain_sql_query",
      "run_sql_readonly",
    ]);
    const remote = assistantTools(view({ database: source("postgres") }));
    expect(remote.map((t) => t.name)).toEqual(["create_sql_query", "update_sql_query", "inspect_sql_schema"]);
    expect(JSON.stringify(remote[1])).toContain('"description":"PostgreSQL SQL. Maximum 20,000 characters."');
    expect(remote[1]!.parameters).toMatchObject({ required: ["tab_id", "expected_query", "query"], additionalProperties: false });
  });

  it("keys and items follow the database, its session and revision", () => {
    const none = view({ database: undefined, schemaSource: undefined, tab: undefined });
    expect(storageKey(none)).toBe("corvelleworks.sql.chat.v1:no-database");
    expect(toolStateKey(none)).toBe("no-database:undefined:0");
    const items = contextItems(none);
    expect(items.map((i) => [i.id, i.content])).toEqual([
      ["schema", T.noSchema],
      ["query", "{}"],
      ["status", "No execution error."],
      ["rows:no-database:0", "No results."],
    ]);
    expect(items[3]!.defaultIncluded).toBe(false);
    // The explorer's selection is another database: no schema for the query's database.
    expect(contextItems(view({ schemaSource: source("sqlite", { id: "other" }) }))[0]!.content).toBe(T.noSchema);
  });

  it("shares at most 20 columns, rows and cells of the first set, and cuts long texts", () => {
    const wide = { ...result, sets: [{ ...result.sets[0]!, columns: Array.from({ length: 30 }, (_, i) => `c${i}`), rows: Array.from({ length: 30 }, () => Array.from({ length: 30 }, () => ({ kind: "integer" as const, value: "1" }))) }] };
    const shared = JSON.parse(contextItems(view({ display: { result: wide } }))[3]!.content);
    expect(shared[0].columns).toHaveLength(20);
    expect(shared[0].rows).toHaveLength(20);
    expect(shared[0].rows[0]).toHaveLength(20);
    expect(cutContextText("x".repeat(20_001))).toBe("x".repeat(20_000) + "\n[Context truncated]");
    expect(cutContextText("x".repeat(20_000))).toBe("x".repeat(20_000));
  });
});

describe("tool handler", () => {
  it.each([
    ["Ask mode", (v: AssistantView) => context(v, ["schema"], "chat"), "create_sql_query", { query: "q" }, T.agentOnly],
    ["a changed revision", (v: AssistantView) => ({ ...context(v), toolStateKey: "sqlite:1:s1:2" }), "create_sql_query", { query: "q" }, T.databaseChanged],
    ["an update without the active query", (v: AssistantView) => context(v, ["schema"]), "update_sql_query", { tab_id: "tab1", expected_query: "select 1", query: "q" }, T.includeQuery],
    ["a stale expected query", (v: AssistantView) => context(v), "update_sql_query", { tab_id: "tab1", expected_query: "old", query: "q" }, "Query changed. Read the current query before editing."],
    ["a schema read without schema", (v: AssistantView) => context(v, ["query"]), "inspect_sql_schema", {}, T.includeSchema],
    ["an unknown tool", (v: AssistantView) => context(v), "drop_table", {}, T.unknownTool],
    ["a run without query", (v: AssistantView) => context(v), "run_sql_readonly", { query: "" }, T.invalidQuery],
  ])("refuses %s", async (_n, ctx, name, args, text) => {
    const v = view();
    const { store, calls } = fakeStore(v);
    await expect(handleSqlToolCall(store, name, args, signal(), ctx(v))).rejects.toThrow(text);
    expect(calls).toEqual([]);
  });

  it("refuses while an operation runs", async () => {
    const v = view({ busy: { label: "Running SQL", source: "x" } });
    const { store } = fakeStore(v);
    await expect(handleSqlToolCall(store, "create_sql_query", { query: "q" }, signal(), context(v))).rejects.toThrow(T.wait);
  });

  it("drafts and edits without running anything", async () => {
    const v = view();
    const { store, calls } = fakeStore(v);
    const drafted = { drafted: true, executed: false, message: T.drafted };
    expect(await handleSqlToolCall(store, "create_sql_query", { query: "select 2" }, signal(), context(v))).toEqual(drafted);
    expect(await handleSqlToolCall(store, "update_sql_query", { tab_id: "tab1", expected_query: "select 1", query: "select 3" }, signal(), context(v))).toEqual(drafted);
    expect(calls).toEqual([["create", "select 2"], ["edit", "tab1", "select 3", "select 1"]]);
  });

  it("shares run results only when the result item is included", async () => {
    const v = view();
    const { store, calls } = fakeStore(v);
    expect(await handleSqlToolCall(store, "run_sql_readonly", { query: "select 1" }, signal(), context(v))).toEqual({
      executed: true,
      results_shared: false,
      message: T.ran,
    });
    const shared = await handleSqlToolCall(store, "explain_sql_query", { query: "select 1" }, signal(), context(v, ["schema", rowsItemId(v)]));
    expect(shared).toMatchObject({ results_shared: true, result: JSON.stringify(result) });
    expect(calls).toEqual([["run", "select 1", false], ["run", "select 1", true]]);
  });
});
