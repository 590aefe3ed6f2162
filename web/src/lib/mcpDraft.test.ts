import { describe, expect, it } from "vitest";
import { DRAFT_MESSAGES, handleMcpCall, type DraftDeps } from "./mcpDraft";
import type { McpUiCall } from "./mcpSetup";
import type { SourceRecord } from "./types";

const source = (id: string, mcpSchema: boolean): SourceRecord => ({
  id,
  name: id,
  path: `/tmp/${id}.sqlite`,
  kind: "sqlite",
  writable: false,
  mcpSchema,
  mcpRows: false,
  session: "s",
  revision: 0,
});

function harness(over: Partial<DraftDeps> = {}) {
  const log = { tabs: [] as unknown[][], answers: [] as unknown[][], notices: [] as string[], errors: [] as string[], events: [] as string[] };
  const deps: DraftDeps = {
    bootstrap: async () => ({ sources: [source("granted", true), source("hidden", false)] }),
    addTab: (...args) => log.tabs.push(args),
    setNotice: (t) => log.notices.push(t),
    setError: (t) => log.errors.push(t),
    track: (n) => log.events.push(n),
    respond: async (id, result) => void log.answers.push([id, result]),
    ...over,
  };
  return { deps, log };
}

const call = (args: Record<string, unknown>, name = "create_sql_query"): McpUiCall => ({ id: "c1", name, arguments: args });
const refusal = (text: string) => [["c1", { isError: true, content: [{ type: "text", text }] }]];

describe("handleMcpCall", () => {
  it("drafts into a new MCP draft tab and answers drafted, not executed", async () => {
    const { deps, log } = harness();
    await handleMcpCall(call({ source: "granted", query: "select 1" }), deps);
    expect(log.tabs).toEqual([["granted", "select 1", "MCP draft"]]);
    expect(log.answers).toEqual([["c1", { content: [{ type: "text", text: '{"drafted":true,"executed":false}' }] }]]);
    expect(log.notices).toEqual([DRAFT_MESSAGES.drafted]);
    expect(log.events).toEqual(["mcp"]);
  });

  it.each([
    ["another tool", call({ source: "granted", query: "select 1" }, "run_sql_readonly"), DRAFT_MESSAGES.unknownTool],
    ["no source", call({ query: "select 1" }), DRAFT_MESSAGES.chooseSource],
    ["a numeric source", call({ source: 7, query: "select 1" }), DRAFT_MESSAGES.chooseSource],
    ["no query", call({ source: "granted" }), DRAFT_MESSAGES.badQuery],
    ["blanks only", call({ source: "granted", query: " \n\t " }), DRAFT_MESSAGES.badQuery],
    ["20,001 characters", call({ source: "granted", query: "x".repeat(20_001) }), DRAFT_MESSAGES.badQuery],
    ["a withdrawn grant", call({ source: "hidden", query: "select 1" }), DRAFT_MESSAGES.revoked],
    ["a closed source", call({ source: "gone", query: "select 1" }), DRAFT_MESSAGES.revoked],
  ])("refuses %s without opening a tab", async (_name, c, text) => {
    const { deps, log } = harness();
    await handleMcpCall(c, deps);
    expect(log.answers).toEqual(refusal(text));
    expect(log.tabs).toEqual([]);
    expect(log.notices).toEqual([]);
  });

  it("accepts a query of exactly 20,000 characters", async () => {
    const { deps, log } = harness();
    await handleMcpCall(call({ source: "granted", query: "x".repeat(20_000) }), deps);
    expect(log.tabs).toHaveLength(1);
  });

  it("answers failures of the bootstrap and of the tab limit with their text", async () => {
    const boot = harness({ bootstrap: async () => Promise.reject("The workspace is busy.") });
    await handleMcpCall(call({ source: "granted", query: "select 1" }), boot.deps);
    expect(boot.log.answers).toEqual(refusal("The workspace is busy."));

    const full = harness({
      addTab: () => {
        throw new Error("Close a query tab before opening another (100-tab limit).");
      },
    });
    await handleMcpCall(call({ source: "granted", query: "select 1" }), full.deps);
    expect(full.log.answers).toEqual(refusal("Close a query tab before opening another (100-tab limit)."));
    expect(full.log.events).toEqual([]);
  });

  it("turns a failed answer into a refusal, and a failed refusal into the error line", async () => {
    const answers: unknown[] = [];
    const once = harness({
      respond: async (_id, result) => {
        answers.push(result);
        if (answers.length === 1) throw "Unknown MCP call.";
      },
    });
    await handleMcpCall(call({ source: "granted", query: "select 1" }), once.deps);
    expect(answers[1]).toEqual({ isError: true, content: [{ type: "text", text: "Unknown MCP call." }] });
    expect(once.log.errors).toEqual([]);

    const never = harness({ respond: async () => Promise.reject(new Error("bridge gone")) });
    await handleMcpCall(call({ source: "granted", query: "select 1" }), never.deps);
    expect(never.log.errors).toEqual(["MCP reply failed: bridge gone"]);
  });
});
