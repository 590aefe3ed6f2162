// Every usage event of the page passes through here.
import { trackSqlEvent as sendUsageEvent } from "../analytics/usage";

export type SqlEventName = "launch" | "query" | "import" | "file_open" | "database_connect" | "mcp" | "ask_ai";

export function trackSqlEvent(name: SqlEventName, params: Record<string, string | number | boolean> = {}): void {
  sendUsageEvent(name, params);
}
