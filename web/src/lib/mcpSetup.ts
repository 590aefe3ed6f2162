// The Connect AI Apps dialog's rules: setup snippets per AI application and the grant calls.
export interface McpStatus {
  running: boolean;
  url: string;
  command: string;
}

export interface McpUiCall {
  arguments: Record<string, unknown>;
  id: string;
  name: string;
}

// The part of the desktop bridge this dialog needs.
export interface McpBridge {
  status(): Promise<McpStatus>;
  setEnabled(enabled: boolean): Promise<McpStatus>;
  onCall(handler: (call: McpUiCall) => void): Promise<() => void>;
}

export const SERVER_NAME = "corvelle-works-sql";
export const DEFAULT_URL = "http://127.0.0.1:47824/mcp";
export const NO_COMMAND = "Could not determine the app's executable path.";
export const FINDING_COMMAND = "Finding the app's executable path…";
export const AI_APPS = ["Claude Desktop", "Claude Code", "Cursor", "VS Code", "Codex"] as const;

export const serverUrl = (status: McpStatus | null) => (status ? status.url : DEFAULT_URL);

const json = (value: unknown) => JSON.stringify(value, null, 2);

export function setupSnippet(app: string, status: McpStatus | null): string {
  const url = serverUrl(status);
  switch (app) {
    case "Claude Desktop":
      return status?.command ? json({ mcpServers: { [SERVER_NAME]: { command: status.command, args: ["--mcp"] } } }) : "";
    case "Claude Code":
      return `claude mcp add --transport http ${SERVER_NAME} ${url}`;
    case "Codex":
      // JSON string escaping is valid TOML basic-string escaping for these characters.
      return `[mcp_servers.${SERVER_NAME}]\nurl = ${JSON.stringify(url)}`;
    case "VS Code":
      return json({ servers: { [SERVER_NAME]: { type: "http", url } } });
    default:
      return json({ mcpServers: { [SERVER_NAME]: { url } } });
  }
}

// The line shown instead of an empty snippet, and whether it is red.
export function missingSnippetLine(error: string, status: McpStatus | null): { text: string; red: boolean } {
  if (error !== "") return { text: error, red: true };
  if (status) return { text: NO_COMMAND, red: true };
  return { text: FINDING_COMMAND, red: false };
}

export const footerText = (status: McpStatus | null) =>
  status?.running ? `Listening on ${serverUrl(status)}` : "Server stopped";

export interface GrantFlags {
  schema: boolean;
  rows: boolean;
}

// Withdrawing schema sharing always withdraws row access too.
export const schemaSwitch = (on: boolean, currentRows: boolean): GrantFlags =>
  on ? { schema: true, rows: currentRows } : { schema: false, rows: false };

export const rowsSwitch = (on: boolean): GrantFlags => ({ schema: true, rows: on });
