import { describe, expect, it } from "vitest";
import type { ChatMessage, MessageUpdate } from "./chatMessages";
import {
  agentChain,
  agentInstructions,
  AiChatIncompleteError,
  ChatHttpError,
  ChatNetworkError,
  chatErrorText,
  checkResponseStatus,
  EventStreamReader,
  findDecision,
  responsesUrl,
  runAgentTurn,
  runStreamingChat,
  TEXTS,
  type ChatOptions,
  type FetchLike,
} from "./chatService";
import { searchTools, type CatalogueTool } from "./toolCatalogue";

const user = (text: string, id = "u1"): ChatMessage => ({ id, createdAt: "", role: "user", content: [{ type: "text", text }] });
const assistant = (text: string, custom: Record<string, unknown> = {}, id = "a1"): ChatMessage => ({
  id,
  createdAt: "",
  role: "assistant",
  content: [{ type: "text", text }],
  status: { type: "complete", reason: "stop" },
  metadata: { custom },
});

async function collect(updates: AsyncIterable<MessageUpdate>): Promise<MessageUpdate[]> {
  const all: MessageUpdate[] = [];
  for await (const u of updates) all.push(u);
  return all;
}

const last = <T,>(list: T[]) => list[list.length - 1]!;

function streamOf(chunks: string[]): ReadableStream<Uint8Array> {
  const encoder = new TextEncoder();
  return new ReadableStream({
    start(controller) {
      for (const c of chunks) controller.enqueue(encoder.encode(c));
      controller.close();
    },
  });
}

function recorder(answer: (body: Record<string, unknown>, index: number) => Response) {
  const requests: { url: string; init: RequestInit; body: Record<string, unknown> }[] = [];
  const fetch: FetchLike = async (url, init) => {
    const body = JSON.parse(String(init.body)) as Record<string, unknown>;
    requests.push({ url, init, body });
    return answer(body, requests.length - 1);
  };
  return { requests, fetch };
}

const options = (fetch: FetchLike, extra: Partial<ChatOptions> = {}): ChatOptions => ({
  signal: new AbortController().signal,
  system: "SYSTEM",
  apiBaseUrl: "https://api.example.test",
  fetch,
  randomUUID: () => "1234-abcd-ef",
  ...extra,
});

const json = (value: unknown, status = 200) =>
  new Response(JSON.stringify(value), { status, headers: { "content-type": "application/json" } });

describe("event stream reader", () => {
  it.each([
    ["split data lines", ["data: {\"a\"", ":1}\n\n"], [{ event: undefined, data: '{"a":1}' }]],
    ["CR at a chunk end then LF", ["data: x\r", "\ndata: y\r\n\r\n"], [{ event: undefined, data: "x\ny" }]],
    ["bare CR lines", ["event: done\rdata: z\r\r"], [{ event: "done", data: "z" }]],
    ["first event name wins", ["event: a\nevent: b\ndata:1\n\n"], [{ event: "a", data: "1" }]],
    ["one leading blank removed", ["data:  two\n\n"], [{ event: undefined, data: " two" }]],
    ["rest at the end is a last event", ["data: tail"], [{ event: undefined, data: "tail" }]],
  ])("%s", (_name, chunks, expected) => {
    const reader = new EventStreamReader();
    const events = chunks.flatMap((c) => reader.push(c)).concat(reader.end());
    expect(events).toEqual(expected);
  });
});

describe("error texts", () => {
  const http = (status: number, message?: string) => new ChatHttpError(status, message);
  it.each([
    ["abort", new DOMException("x", "AbortError"), TEXTS.stopped],
    ["turn limit", { message: "ai_turn_limit", status: 429 }, TEXTS.turnLimit],
    ["server error beats its message", http(502, "bad gateway"), TEXTS.unavailable],
    ["network", new ChatNetworkError(new TypeError("Failed to fetch")), TEXTS.network],
    ["400 with a body message", http(400, "Messages are too long."), "Messages are too long."],
    ["404 without a body", http(404), "AI chat could not complete the request (HTTP 404). Please try again."],
    ["nested error object", { error: { message: "quota" } }, "quota"],
    ["nothing usable", {}, TEXTS.generic],
  ])("%s", (_name, failure, text) => {
    expect(chatErrorText(failure)).toBe(text);
  });

  it.each([
    [{ status: "incomplete", incomplete_details: { reason: "max_output_tokens" } }, TEXTS.length, "length"],
    [{ status: "incomplete", incomplete_details: { reason: "content_filter" } }, TEXTS.contentFilter, "content-filter"],
    [{ status: "incomplete" }, TEXTS.notFinished, "other"],
    [{ status: "failed", error: { message: "model overloaded" } }, "model overloaded", "error"],
    [{ status: "cancelled" }, TEXTS.notFinished, "error"],
    [{ status: "queued" }, TEXTS.unfinished, "other"],
    ["text", TEXTS.invalidResponse, "error"],
  ])("response status %j", (response, text, reason) => {
    let caught: unknown;
    try {
      checkResponseStatus(response);
    } catch (e) {
      caught = e;
    }
    expect(caught).toBeInstanceOf(AiChatIncompleteError);
    expect((caught as AiChatIncompleteError).message).toBe(text);
    expect((caught as AiChatIncompleteError).reason).toBe(reason);
  });

  it("accepts a completed response", () => {
    expect(() => checkResponseStatus({ status: "completed" })).not.toThrow();
    expect(() => checkResponseStatus({})).not.toThrow();
  });
});

describe("Ask mode", () => {
  const sse = (chunks: string[], status = 200) =>
    recorder(() => new Response(streamOf(chunks), { status, headers: { "content-type": "text/event-stream" } }));

  it("streams text and sends the conversation once", async () => {
    const { requests, fetch } = sse([
      'data: {"type":"response.output_text.delta","delta":"Hel"}\n\n',
      'data: {"type":"response.output_text.delta","delta":"lo"}\n\n',
      'data: {"type":"response.completed","response":{"id":"r1","model":"m","status":"completed","usage":{"t":1}}}\n\n',
    ]);
    const updates = await collect(
      runStreamingChat([user("hi"), assistant(""), user("again", "u2")], options(fetch)),
    );
    expect(updates[0]).toMatchObject({ content: [], status: { type: "running" }, metadata: { custom: { activity: "Thinking…" } } });
    expect(updates.some((u) => u.metadata.custom.activity === "Writing answer…")).toBe(true);
    expect(last(updates)).toEqual({
      content: [{ type: "text", text: "Hello" }],
      status: { type: "complete", reason: "stop" },
      metadata: { custom: { activity: "", requestedModel: "gpt-6-luna", openaiResponseId: "r1", model: "m", usage: { t: 1 } } },
    });
    expect(requests).toHaveLength(1);
    const [request] = requests;
    expect(request!.url).toBe("https://api.example.test/ai/chat/stream");
    expect(request!.init.headers).toEqual({ "Content-Type": "application/json" });
    expect(request!.body).toEqual({
      messages: [
        { role: "user", content: "hi" },
        { role: "user", content: "again" },
      ],
      systemPrompt: expect.stringMatching(/^You are a helpful AI assistant for Corvelle Works\..*\n\nSYSTEM$/s),
      model: "gpt-6-luna",
      reasoningEffort: "low",
      turnId: "t_1234abcdef",
    });
  });

  it.each([
    ["no end marker", ['data: {"type":"response.output_text.delta","delta":"part"}\n\n'], TEXTS.endedEarly, "part"],
    ["blank answer", ["data: [DONE]\n\n"], TEXTS.empty, ""],
    ["not JSON", ["data: {oops\n\n"], TEXTS.unreadableStream, ""],
    ["not an object", ["data: [1]\n\n"], TEXTS.invalidStream, ""],
    ["error event by name", ['event: error\ndata: {"message":"Rate limited."}\n\n'], "Rate limited.", ""],
    [
      "incomplete",
      ['data: {"type":"response.output_text.delta","delta":"so far"}\n\ndata: {"type":"response.incomplete","response":{"incomplete_details":{"reason":"max_output_tokens"}}}\n\n'],
      TEXTS.length,
      "so far",
    ],
  ])("%s", async (_name, chunks, error, kept) => {
    const { fetch } = sse(chunks);
    const end = last(await collect(runStreamingChat([user("q")], options(fetch))));
    expect(end.status).toMatchObject({ type: "incomplete", error });
    expect(end.content).toEqual(kept ? [{ type: "text", text: kept }] : []);
  });

  it("reports HTTP failures and a missing service without contacting anything", async () => {
    const { fetch } = recorder(() => json({ message: "Bad request body." }, 400));
    expect(last(await collect(runStreamingChat([user("q")], options(fetch)))).status).toMatchObject({ error: "Bad request body." });
    const none = recorder(() => json({}));
    const end = last(await collect(runStreamingChat([user("q")], options(none.fetch, { apiBaseUrl: "" }))));
    expect(end.status).toMatchObject({ type: "incomplete", error: TEXTS.noService });
    expect(none.requests).toHaveLength(0);
  });
});

describe("Agent mode", () => {
  const final = (content: string, extra: Record<string, unknown> = {}) => ({
    id: "resp_final",
    model: "gpt-6-luna",
    status: "completed",
    output_text: JSON.stringify({ type: "final", content, functionName: "none", args: { domain: "", query: "" }, toolSuggestions: [] }),
    ...extra,
  });
  const call = (name: string, args: string, id = "c1") => ({
    id: `resp_${id}`,
    status: "completed",
    output: [{ type: "function_call", call_id: id, name, arguments: args }],
  });
  const tools = [{ type: "function" as const, name: "create_sql_query", description: "Draft SQL." }];

  it("runs a tool call and shows the final decision's content", async () => {
    const { requests, fetch } = recorder((_b, i) =>
      json(
        i === 0
          ? { ...call("create_sql_query", '{"query":"select 1"}'), output: [{ type: "reasoning", summary: [{ type: "summary_text", text: " plan " }] }, ...call("create_sql_query", '{"query":"select 1"}').output] }
          : final("Drafted **it**."),
      ),
    );
    const seen: unknown[] = [];
    const updates = await collect(
      runAgentTurn(
        [user("draft")],
        options(fetch, {
          customTools: tools,
          onToolCall: async (name, args) => {
            seen.push([name, args]);
            return { drafted: true };
          },
        }),
      ),
    );
    expect(seen).toEqual([["create_sql_query", { query: "select 1" }]]);
    const end = last(updates);
    expect(end.status).toEqual({ type: "complete", reason: "stop" });
    expect(end.content).toEqual([
      { type: "reasoning", text: "plan" },
      { type: "tool-call", toolCallId: "c1", toolName: "create_sql_query", args: { query: "select 1" }, argsText: '{"query":"select 1"}', result: { drafted: true } },
      { type: "text", text: "Drafted **it**." },
    ]);
    expect(requests.map((r) => r.url)).toEqual(["https://api.example.test/v1/responses", "https://api.example.test/v1/responses"]);
    expect(requests[0]!.body).toMatchObject({ model: "gpt-6-luna", tools, tool_choice: "auto", parallel_tool_calls: false, turnId: "t_1234abcdef" });
    expect(requests[0]!.body).not.toHaveProperty("previous_response_id");
    expect(requests[1]!.body).toMatchObject({
      previous_response_id: "resp_c1",
      input: [{ type: "function_call_output", call_id: "c1", output: '{"drafted":true}' }],
      turnId: "t_1234abcdef",
    });
    expect(new Headers(requests[0]!.init.headers).has("authorization")).toBe(false);
    expect(end.metadata.custom.agentTrace).toHaveLength(3);
  });

  it("stops after six steps of tool calls and keeps their results", async () => {
    const { requests, fetch } = recorder((_b, i) => json(call("create_sql_query", "{\"query\":\"x\"}", `c${i}`)));
    const end = last(await collect(runAgentTurn([user("loop")], options(fetch, { customTools: tools, onToolCall: async () => "ok" }))));
    expect(requests).toHaveLength(6);
    expect(end.status).toEqual({ type: "incomplete", reason: "tool-calls", error: TEXTS.stepLimit });
    expect(end.content.filter((p) => p.type === "tool-call" && p.result === "ok")).toHaveLength(6);
  });

  it.each([
    ["an unknown tool", call("drop_everything", "{}"), 'The requested tool "drop_everything" is unavailable or its arguments are invalid.'],
    ["arguments that are not JSON", call("create_sql_query", "{x"), 'The assistant supplied invalid arguments for "create_sql_query". Please try again.'],
    ["arguments that are a list", call("create_sql_query", "[1]"), TEXTS.argumentsNotObject],
    ["only JSON without a decision", { status: "completed", output_text: '{"foo":1}' }, TEXTS.unreadableAnswer],
  ])("fails on %s", async (_name, response, error) => {
    const { fetch } = recorder(() => json(response));
    const end = last(await collect(runAgentTurn([user("x")], options(fetch, { customTools: tools, onToolCall: async () => null }))));
    expect(end.status).toMatchObject({ type: "incomplete", error });
  });

  it("a failing tool marks its part and ends the answer with the tool's sentence", async () => {
    const { fetch } = recorder(() => json(call("create_sql_query", '{"query":"x"}')));
    const end = last(
      await collect(
        runAgentTurn(
          [user("x")],
          options(fetch, { customTools: tools, onToolCall: async () => Promise.reject(new Error("Wait for the current operation.")) }),
        ),
      ),
    );
    expect(end.status).toMatchObject({ type: "incomplete", reason: "error", error: "Wait for the current operation." });
    expect(end.content[0]).toMatchObject({ isError: true, result: { error: "Wait for the current operation." } });
  });

  it("a stop during a tool call ends as cancelled", async () => {
    const controller = new AbortController();
    const { fetch } = recorder(() => json(call("create_sql_query", '{"query":"x"}')));
    const end = last(
      await collect(
        runAgentTurn(
          [user("x")],
          options(fetch, {
            signal: controller.signal,
            customTools: tools,
            onToolCall: async () => {
              controller.abort(new DOMException("stop", "AbortError"));
              throw new DOMException("stop", "AbortError");
            },
          }),
        ),
      ),
    );
    expect(end.status).toEqual({ type: "incomplete", reason: "cancelled", error: TEXTS.stopped });
  });

  it("an incomplete response keeps its final content and reports the length limit", async () => {
    const { fetch } = recorder(() => json(final("Half an answer", { status: "incomplete", incomplete_details: { reason: "max_output_tokens" } })));
    const end = last(await collect(runAgentTurn([user("x")], options(fetch))));
    expect(end.content).toEqual([{ type: "text", text: "Half an answer" }]);
    expect(end.status).toMatchObject({ reason: "length", error: TEXTS.length });
  });

  it("a catalogue function requested by the decision goes back as a user message", async () => {
    const { requests, fetch } = recorder((_b, i) =>
      json(
        i === 0
          ? { id: "r0", status: "completed", output_text: '{"type":"function_call","content":"","functionName":"search_tools","args":{"domain":"","query":"json"},"toolSuggestions":[]}' }
          : final("None here."),
      ),
    );
    await collect(runAgentTurn([user("x")], options(fetch)));
    expect(requests[1]!.body.input).toEqual([
      {
        type: "message",
        role: "user",
        content: "Frontend function search_tools returned:\n[]\nReturn a final JSON response using the configured schema. Include useful toolSuggestions by slug when relevant.",
      },
    ]);
  });
});

describe("decisions", () => {
  const decision = '{"type":"final","content":"Use {braces} \\"quoted\\"","functionName":"none","args":{"domain":"","query":""},"toolSuggestions":[{"slug":"a"},{"x":1}]}';
  it.each([
    ["whole JSON", decision],
    ["fenced json block", "Here:\n```JSON\n" + decision + "\n```"],
    ["after prose", "Sure. " + decision],
  ])("%s", (_name, text) => {
    expect(findDecision(text)).toEqual({ type: "final", content: 'Use {braces} "quoted"', toolSuggestions: [{ slug: "a" }] });
  });

  it("takes the last accepted decision and refuses incomplete ones", () => {
    expect(findDecision('{"type":"final","content":"one"} {"type":"final","content":"two"}')).toMatchObject({ content: "two" });
    expect(findDecision('{"type":"function_call","functionName":"search_tools","args":{}}')).toBeUndefined();
    expect(findDecision("plain prose")).toBeUndefined();
  });
});

describe("chaining and instructions", () => {
  it.each([
    ["continues after the last answer with an id", [user("a"), assistant("b", { openaiResponseId: "r9" }), user("c", "u2")], "r9", 1],
    ["skips answers without id", [user("a"), assistant("b", { openaiResponseId: "r9" }), user("c", "u2"), assistant("d", {}, "a2"), user("e", "u3")], "r9", 3],
    ["stops at another model", [user("a"), assistant("b", { openaiResponseId: "r9", requestedModel: "other" }), user("c", "u2")], undefined, 3],
    ["stops at an incomplete answer", [user("a"), { ...assistant("b", { openaiResponseId: "r9" }), status: { type: "incomplete" as const, reason: "error" as const, error: "x" } }, user("c", "u2")], undefined, 3],
  ])("%s", (_name, messages, previous, inputs) => {
    const chain = agentChain(messages);
    expect(chain.previous).toBe(previous);
    expect(chain.input).toHaveLength(inputs);
  });

  const pageTools = [{ type: "function" as const, name: "run_sql_readonly", description: "Run." }];
  const webCatalogue: CatalogueTool[] = [
    { name: "JSON Viewer", slug: "json-viewer", description: "", tags: [], keywords: [], domains: ["JSON"] },
    { name: "CSV Tool", slug: "csv", description: "", tags: [], keywords: [], domains: ["csv"] },
  ];
  it.each([
    ["an empty catalogue", [] as CatalogueTool[], false],
    ["a catalogue with domains", webCatalogue, true],
  ])("instructions with %s offer its functions only when it has tools", (_name, catalogue, offered) => {
    const text = agentInstructions("ctx", pageTools, catalogue);
    expect(text.split("\n")[1]).toBe("Current page context: ctx");
    expect(text).toContain("- run_sql_readonly: Run.");
    for (const phrase of ["search_tools", "get_tools_for_domain", "Available domains:", "To request tools for a domain use:", "tool-slug", "include toolSuggestions"]) {
      expect(text.includes(phrase), phrase).toBe(offered);
    }
    if (offered) {
      expect(text).toContain("\nAvailable domains:\n- csv\n- json\n\nGeneral tool search is also available through `search_tools`");
      expect(text).toContain("such as csv or json, prefer calling get_tools_for_domain");
    } else {
      expect(text).toContain("call them directly instead of replying with a large code block.");
    }
  });

  it.each([
    ["an empty catalogue", [] as CatalogueTool[], ["final"], ["none"], 0],
    ["a catalogue", webCatalogue, ["final", "function_call"], ["none", "get_tools_for_domain", "search_tools"], undefined],
  ])("a step with %s sends only the page tools and a schema of what is offered", async (_name, catalogue, types, functions, suggestions) => {
    const { requests, fetch } = recorder(() =>
      json({ id: "r0", status: "completed", output_text: '{"type":"final","content":"Done.","functionName":"none","args":{"domain":"","query":""},"toolSuggestions":[]}' }),
    );
    const end = last(await collect(runAgentTurn([user("x")], options(fetch, { customTools: pageTools, catalogue }))));
    expect(end.status).toEqual({ type: "complete", reason: "stop" });
    const body = requests[0]!.body as { tools: { name: string }[]; instructions: string; text: { format: { schema: { properties: Record<string, { enum?: string[]; maxItems?: number }> } } } };
    expect(body.tools).toEqual(pageTools);
    expect(body.instructions).toBe(agentInstructions("SYSTEM", pageTools, catalogue));
    const { properties } = body.text.format.schema;
    expect(properties.type!.enum).toEqual(types);
    expect(properties.functionName!.enum).toEqual(functions);
    expect(properties.toolSuggestions!.maxItems).toBe(suggestions);
    expect(Object.keys(properties)).toEqual(["type", "content", "functionName", "args", "toolSuggestions"]);
  });

  it("without page tools and catalogue no tool is sent", async () => {
    const { requests, fetch } = recorder(() => json({ id: "r0", status: "completed", output_text: '{"type":"final","content":"Hi.","functionName":"none","args":{"domain":"","query":""},"toolSuggestions":[]}' }));
    await collect(runAgentTurn([user("x")], options(fetch)));
    expect(requests[0]!.body.tools).toEqual([]);
    expect(requests[0]!.body.instructions).not.toMatch(/search_tools|Available domains:/);
  });

  it.each([
    ["https://a.test", "https://a.test/v1/responses"],
    ["https://a.test/", "https://a.test/v1/responses"],
    ["https://a.test/v1", "https://a.test/v1/responses"],
  ])("responses address of %s", (base, url) => expect(responsesUrl(base)).toBe(url));
});

describe("catalogue search", () => {
  const tool = (name: string, slug: string, extra: Partial<CatalogueTool> = {}): CatalogueTool => ({
    name,
    slug,
    description: "",
    tags: [],
    keywords: [],
    domains: [],
    ...extra,
  });
  const catalogue = [tool("JSON Viewer", "json-viewer", { domains: ["JSON"] }), tool("JSON Formatter", "json-formatter"), tool("CSV Tool", "csv")];
  it("ranks by the word rules and drops non-matches", () => {
    expect(searchTools(catalogue, "format json").map((t) => t.slug)).toEqual(["json-formatter", "json-viewer"]);
    expect(searchTools(catalogue, "  ")).toEqual([]);
    expect(searchTools(catalogue, "json")[0]).toMatchObject({ slug: "json-viewer", domains: ["json"] });
  });
});
