// Format: the whole draft in the dialect of the tab's database.
import type { format as formatFn } from "sql-formatter";

// SQLite also for a tab without a database, as the editor's dialect.
export const formatLanguage = (kind: string | undefined) =>
  kind === "postgres" ? "postgresql" : kind === "mysql" ? "mysql" : "sqlite";

// The formatter's own message: its first line names the place, the rest is its grammar dump.
const firstLine = (message: string) => message.split("\n")[0]!.trim();

export type Formatted = { text: string; error?: undefined } | { text?: undefined; error: string };

export function formatDraftWith(format: typeof formatFn, draft: string, kind: string | undefined): Formatted {
  try {
    return { text: format(draft, { language: formatLanguage(kind) }) };
  } catch (failure) {
    return { error: firstLine(failure instanceof Error ? failure.message : String(failure)) };
  }
}
