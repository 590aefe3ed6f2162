// Format: the whole draft in the dialect of the tab's database.
import type { format as formatFn } from "sql-formatter";

// SQLite also for a tab without a database, as the editor's dialect.
export const formatLanguage = (kind: string | undefined) =>
  kind === "postgres" ? "postgresql" : kind === "mysql" ? "mysql" : "sqlite";

// The formatter's first line names the place; the rest is its grammar dump.
export const formatRefused = (reason: string) =>
  `Format could not read this draft and left it unchanged. ${reason.split("\n")[0]!.trim()}`;

export type Formatted = { text: string; notice?: undefined } | { text?: undefined; notice: string };

export function formatDraftWith(format: typeof formatFn, draft: string, kind: string | undefined): Formatted {
  try {
    return { text: format(draft, { language: formatLanguage(kind) }) };
  } catch (failure) {
    return { notice: formatRefused(failure instanceof Error ? failure.message : String(failure)) };
  }
}
