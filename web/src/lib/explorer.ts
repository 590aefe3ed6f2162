// The Explorer's rules: object search, row previews, the lines of a database's detail panel.
import { engineLabel, HISTORY_QUERY_LIMIT, quoteQualifiedName, type HistoryEntry } from "./client";
import type { SchemaColumn, SchemaObject, SourceRecord } from "./types";

export const RECENT_SHOWN = 15;

export const EXPLORER_TEXT = {
  empty: "Open or drop SQLite, CSV/TSV or SQL files here. Only files you choose are opened.",
  noObjects: "No user tables or views.",
  confirmTitle: "Enable writes to this database?",
  confirmReadOnly: "Ask AI and MCP remain read-only. This permission resets when you reopen the database.",
  historyTitle: "Local query history",
  historyIntro:
    "Last 100 manually executed statements/scripts. May contain sensitive SQL literals. Restoring a draft never executes it.",
  historyEmpty: "No queries run yet.",
  historyCut: `cut: only the first ${HISTORY_QUERY_LIMIT.toLocaleString("en-US")} characters are kept`,
  historyClear: "Clear history",
  historyCutDraft: `This history draft holds only the first ${HISTORY_QUERY_LIMIT.toLocaleString("en-US")} characters of the script that ran.`,
} as const;

export const confirmWritesText = (name: string) =>
  `SQL you run can change or delete data in ${name}. Work on a backup when appropriate. Writes outside an explicit transaction commit immediately.`;

// The search text is used untrimmed, so a match may run across the name and the first column.
export function objectMatches(object: SchemaObject, search: string): boolean {
  if (search === "") return true;
  const text = [object.namespace ?? "", object.name, ...object.columns.map((c) => c.name)].join(" ");
  return text.toLowerCase().includes(search.toLowerCase());
}

export const filterObjects = (objects: SchemaObject[], search: string) => objects.filter((o) => objectMatches(o, search));

export const previewQuery = (object: SchemaObject, kind: string) =>
  `SELECT * FROM ${quoteQualifiedName(object, kind)} LIMIT 200;`;

export const engineLine = (source: SourceRecord) =>
  engineLabel(source.kind) + (source.path.endsWith("(SSH)") ? " · SSH tunnel" : "");

export function exposureLine(source: SourceRecord): string | null {
  if (!source.mcpSchema) return null;
  return source.mcpRows ? "MCP: schema + rows" : "MCP: schema only";
}

export const columnName = (column: SchemaColumn) => (column.primaryKey ? "◇ " : "") + column.name;
export const columnType = (column: SchemaColumn) => (column.dataType === "" ? "ANY" : column.dataType);

export const indexLine = ([name, unique]: [string, boolean]) => `${unique ? "Unique index" : "Index"}: ${name}`;
export const foreignKeyLine = ([from, table, to]: [string, string, string]) => `${from} → ${table}.${to}`;

export function shownRecent(recent: SourceRecord[], open: SourceRecord[]): SourceRecord[] {
  const ids = new Set(open.map((s) => s.id));
  return recent.filter((r) => !ids.has(r.id)).slice(0, RECENT_SHOWN);
}

export const historyMeta = (entry: HistoryEntry) =>
  `${new Date(entry.at).toLocaleString()} · ${entry.outcome}${entry.cut ? ` · ${EXPLORER_TEXT.historyCut}` : ""}`;
