// Every usage event of the page passes through here. The analytics client is not part of the
// page yet, so nothing is sent.
export type SqlEventName = "launch" | "query" | "import" | "file_open" | "database_connect" | "mcp" | "ask_ai";

export function trackSqlEvent(_name: SqlEventName, _params: Record<string, string | number | boolean> = {}): void {}
