// Queries drafted by an AI application ("mcp://call"): checked, placed in a new editor tab and
// answered exactly once through mcp_respond. Nothing is executed.
import { errorText } from "./client";
import type { McpUiCall } from "./mcpSetup";
import type { SourceRecord } from "./types";

export const DRAFT_TOOL = "create_sql_query";
export const DRAFT_TITLE = "MCP draft";
export const QUERY_MAX = 20_000;

export const DRAFT_MESSAGES = {
  unknownTool: "Unknown SQL editor tool.",
  chooseSource: "Choose an exposed source.",
  badQuery: "Provide a nonempty SQL query up to 20,000 characters.",
  revoked: "Source access was revoked.",
  drafted: "Your AI app created a query draft. It has not been executed.",
} as const;

export interface DraftDeps {
  bootstrap(): Promise<{ sources: SourceRecord[] }>;
  addTab(source: string, query: string, title: string): unknown;
  setNotice(text: string): void;
  setError(text: string): void;
  track(name: "mcp"): void;
  respond(id: string, result: unknown): Promise<void>;
}

export const acceptableQuery = (query: unknown): query is string =>
  typeof query === "string" && query.trim() !== "" && query.length <= QUERY_MAX;

export const toolText = (text: string) => ({ content: [{ type: "text", text }] });
export const toolError = (text: string) => ({ isError: true, content: [{ type: "text", text }] });
export const DRAFTED_TEXT = JSON.stringify({ drafted: true, executed: false });

class Refusal extends Error {}

async function draft(call: McpUiCall, deps: DraftDeps): Promise<void> {
  if (call.name !== DRAFT_TOOL) throw new Refusal(DRAFT_MESSAGES.unknownTool);
  const args = call.arguments ?? {};
  const source = args.source;
  if (typeof source !== "string") throw new Refusal(DRAFT_MESSAGES.chooseSource);
  const query = args.query;
  if (!acceptableQuery(query)) throw new Refusal(DRAFT_MESSAGES.badQuery);
  // The grant is read again: it may have been withdrawn since the back end forwarded the call.
  const { sources } = await deps.bootstrap();
  if (!sources.some((s) => s.id === source && s.mcpSchema === true)) throw new Refusal(DRAFT_MESSAGES.revoked);
  deps.addTab(source, query, DRAFT_TITLE);
  deps.track("mcp");
  deps.setNotice(DRAFT_MESSAGES.drafted);
}

export async function handleMcpCall(call: McpUiCall, deps: DraftDeps): Promise<void> {
  let failure: string;
  try {
    await draft(call, deps);
    await deps.respond(call.id, toolText(DRAFTED_TEXT));
    return;
  } catch (refused) {
    failure = errorText(refused);
  }
  try {
    await deps.respond(call.id, toolError(failure));
  } catch (lost) {
    deps.setError(`MCP reply failed: ${errorText(lost)}`);
  }
}
