// The page's only road to the back end, and the small rules every part of the page shares.
import { nativeBridge, type NativeBridge } from "./native";
import type {
  BootstrapPayload,
  CsvEdit,
  CsvOptions,
  CsvPreview,
  ExecuteResult,
  ImportColumn,
  Profile,
  SchemaObject,
  SourceRecord,
} from "./types";

export const NATIVE_REQUIRED_MESSAGE =
  "Native file access requires Corvelle Works SQL. Launch it with make run from the source folder.";

type InvokeFn = NativeBridge["invoke"];
let loaded: { bridge: NativeBridge; invoke: InvokeFn } | undefined;

// Taken from the bridge on first use, so the first paint never waits for it.
function commandFunction(bridge: NativeBridge): InvokeFn {
  if (!loaded || loaded.bridge !== bridge) loaded = { bridge, invoke: bridge.invoke.bind(bridge) };
  return loaded.invoke;
}

export async function invokeCommand<T>(name: string, args?: Record<string, unknown>): Promise<T> {
  const bridge = nativeBridge();
  if (!bridge) throw new Error(NATIVE_REQUIRED_MESSAGE);
  const invoke = commandFunction(bridge);
  return (await (args === undefined ? invoke(name) : invoke(name, args))) as T;
}

export const sqlClient = {
  bootstrap: () => invokeCommand<BootstrapPayload>("sql_bootstrap"),
  connect: (profile: Profile, password: string) =>
    invokeCommand<SourceRecord>("sql_connect", { request: { profile, password } }),
  connectionFile: (kind: "key" | "hosts" | "ca") =>
    invokeCommand<string | null>("sql_connection_file", { kind }),
  open: (create = false, kind: "sqlite" | "csv" | "sql" | null = null) =>
    invokeCommand<SourceRecord | null>("sql_open", { create, kind }),
  reopen: (id: string) => invokeCommand<SourceRecord>("sql_open_recent", { id }),
  analysis: () => invokeCommand<SourceRecord>("sql_analysis"),
  close: (id: string) => invokeCommand<void>("sql_close", { id }),
  cancel: (id: string) => invokeCommand<void>("sql_cancel", { id }),
  cancelExternal: () => invokeCommand<void>("sql_cancel_external"),
  writable: (id: string, enabled: boolean) =>
    invokeCommand<SourceRecord>("sql_writable", { id, enabled }),
  grant: (id: string, schema: boolean, rows: boolean) =>
    invokeCommand<SourceRecord>("sql_grant", { id, schema, rows }),
  schema: (id: string) => invokeCommand<SchemaObject[]>("sql_schema", { id }),
  run: (id: string, sql: string, offset = 0) =>
    invokeCommand<ExecuteResult>("sql_execute", { id, sql, offset }),
  readonly: (id: string, sql: string) => invokeCommand<ExecuteResult>("sql_readonly", { id, sql }),
  preview: (id: string, options: CsvOptions, offset: number) =>
    invokeCommand<CsvPreview>("sql_preview", { id, options, offset }),
  importCsv: (
    id: string,
    database: string,
    options: CsvOptions,
    table: string,
    columns: ImportColumn[],
    fingerprint: string,
  ) => invokeCommand<number>("sql_import_csv", { id, database, options, table, columns, fingerprint }),
  saveCsv: (id: string, options: CsvOptions, fingerprint: string, edits: CsvEdit[]) =>
    invokeCommand<SourceRecord | null>("sql_save_csv", { id, options, fingerprint, edits }),
  readQuery: (id: string) => invokeCommand<string>("sql_read_file", { id }),
  saveQuery: (text: string) => invokeCommand<SourceRecord | null>("sql_save_query", { text }),
  export: (id: string, sql: string, format: "csv" | "json") =>
    invokeCommand<number | null>("sql_export", { id, sql, format }),
};

export type SqlClient = typeof sqlClient;

export function isDatabase(record: { kind: string } | null | undefined): boolean {
  return !!record && (record.kind === "sqlite" || record.kind === "postgres" || record.kind === "mysql");
}

export function engineLabel(kind?: string | null): string {
  if (kind === "postgres") return "PostgreSQL";
  if (kind === "mysql") return "MySQL";
  return "SQLite";
}

export function quoteQualifiedName(object: { name: string; namespace?: string }, kind?: string | null): string {
  const quote = kind === "mysql" ? "`" : '"';
  return [object.namespace, object.name]
    .filter((part): part is string => part !== undefined && part !== null)
    .map((part) => quote + part.split(quote).join(quote + quote) + quote)
    .join(".");
}

export function errorText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  if (typeof failure === "string") return failure;
  return String(failure);
}

export type TabKind = "csv" | "mcp";

export interface QueryTab {
  id: string;
  title: string;
  source: string;
  query: string;
  kind?: TabKind;
}

export function createTab(source = "", query = "", title = "Query", kind?: TabKind): QueryTab {
  const tab: QueryTab = { id: crypto.randomUUID(), title, source, query };
  if (kind !== undefined) tab.kind = kind;
  return tab;
}

export interface HistoryEntry {
  source: string;
  query: string;
  at: number;
  outcome: "success" | "error";
  // The query was longer than HISTORY_QUERY_LIMIT and only its start is kept.
  cut?: true;
}

export interface RecoveryRecord {
  tabs: QueryTab[];
  activeTab: string;
  sources: string[];
  history: HistoryEntry[];
}

export const RECOVERY_KEY = "corvelleworks.sql.workspace.v1";
export const TAB_LIMIT = 100;
export const HISTORY_LIMIT = 100;
// Characters of an entry's SQL that the history keeps; a long script would fill local storage.
export const HISTORY_QUERY_LIMIT = 4000;

export function boundedEntry(entry: HistoryEntry): HistoryEntry {
  if (entry.query.length <= HISTORY_QUERY_LIMIT) return entry;
  return { ...entry, query: entry.query.slice(0, HISTORY_QUERY_LIMIT), cut: true };
}

const INVALID = "Saved SQL workspace is invalid.";
const INVALID_KEPT = "Saved SQL workspace is invalid. Your saved data has not been overwritten.";

type Json = Record<string, unknown>;
const isObject = (v: unknown): v is Json => typeof v === "object" && v !== null;
const isText = (v: unknown): v is string => typeof v === "string";

function validTab(v: unknown): boolean {
  if (!isObject(v)) return false;
  if (![v.id, v.title, v.source, v.query].every(isText)) return false;
  return !("kind" in v) || v.kind === "csv" || v.kind === "mcp";
}

function validEntry(v: unknown): boolean {
  return (
    isObject(v) &&
    isText(v.source) &&
    isText(v.query) &&
    typeof v.at === "number" &&
    (v.outcome === "success" || v.outcome === "error") &&
    (v.cut === undefined || v.cut === true)
  );
}

export function parseRecoveryRecord(text: string | null | undefined): RecoveryRecord | null {
  if (text === null || text === undefined || text === "") return null;
  const value: unknown = JSON.parse(text);
  if (!isObject(value)) throw new Error(INVALID);
  const { tabs, activeTab, sources, history } = value;
  const valid =
    Array.isArray(tabs) &&
    tabs.length <= TAB_LIMIT &&
    tabs.every(validTab) &&
    isText(activeTab) &&
    Array.isArray(sources) &&
    sources.every(isText) &&
    Array.isArray(history) &&
    history.every(validEntry);
  if (!valid) throw new Error(INVALID_KEPT);
  return {
    tabs: tabs as QueryTab[],
    activeTab: activeTab as string,
    sources: sources as string[],
    history: (history as HistoryEntry[]).slice(0, HISTORY_LIMIT).map(boundedEntry),
  };
}

export function serializeRecovery(record: RecoveryRecord): string {
  return JSON.stringify({
    tabs: record.tabs,
    activeTab: record.activeTab,
    sources: record.sources,
    history: record.history,
  });
}
