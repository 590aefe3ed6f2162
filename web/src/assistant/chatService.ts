// Client of the hosted chat service: Ask answers as an event stream, Agent answers as a loop of
// Responses-format steps with tool calls in between. Every failure becomes one sentence.
import type {
  ChatMessage,
  CustomMetadata,
  IncompleteReason,
  MessagePart,
  MessageUpdate,
  ReasoningPart,
  ToolCallPart,
} from "./chatMessages";
import { messageText } from "./chatMessages";
import { toolCatalogue, getToolsForDomain, searchTools, catalogueDomains, type CatalogueTool } from "./toolCatalogue";

export const CHAT_MODEL = "gpt-6-luna";
export const REASONING_EFFORT = "low";
export const AGENT_STEP_LIMIT = 6;

export const baseAssistantPrompt =
  "You are a helpful AI assistant for Corvelle Works. Keep answers practical and concise. Format answers in markdown when helpful. Use inline code for commands, jq filters, file paths, JSON keys, and other literals. Use fenced code blocks for multi-line code, jq, JSON, shell commands, and examples.";

export const TEXTS = {
  stopped: "Request stopped.",
  unreadableStream: "The AI service sent an unreadable stream. Please try again.",
  invalidStream: "The AI service sent an invalid stream. Please try again.",
  notFinished: "The AI service could not finish this answer. Please try again.",
  endedEarly: "The connection ended before the answer was complete. Please try again.",
  noBody: "Streaming chat response has no body.",
  empty: "The AI service returned an empty answer. Please try again.",
  invalidResponse: "The AI service returned an invalid response.",
  length: "The answer reached its length limit. Ask to continue or try a smaller request.",
  contentFilter: "The answer was interrupted by a content filter. Try rephrasing your request.",
  unfinished: "The AI service returned an unfinished answer. Please try again.",
  unreadableAnswer: "The AI service returned an unreadable answer. Please try again.",
  argumentsNotObject: "Tool arguments must be a JSON object.",
  stepLimit:
    "The assistant reached its tool-step limit before finishing. Your completed tool results are preserved; ask to continue.",
  turnLimit: "This request used too many AI steps. Send a follow-up to continue.",
  unavailable: "The AI service is temporarily unavailable. Please try again.",
  network: "Could not connect to AI chat. Check your connection and try again.",
  generic: "AI chat could not complete the request. Please try again.",
  noService: "No assistant service is configured for this build, so the assistant cannot answer.",
} as const;

export class AiChatIncompleteError extends Error {
  constructor(
    message: string,
    readonly reason: Exclude<IncompleteReason, "cancelled"> = "error",
  ) {
    super(message);
    this.name = "AiChatIncompleteError";
  }
}

// An HTTP answer other than a success; `bodyMessage` is read from its JSON body, if any.
export class ChatHttpError extends Error {
  constructor(
    readonly status: number,
    readonly bodyMessage: string | undefined,
  ) {
    super(bodyMessage ?? `HTTP ${status}`);
    this.name = "ChatHttpError";
  }
}

// The request could not be made at all.
export class ChatNetworkError extends Error {
  constructor(readonly cause: unknown) {
    super(cause instanceof Error ? cause.message : String(cause));
    this.name = "ChatNetworkError";
  }
}

type Json = Record<string, unknown>;
const isObject = (v: unknown): v is Json => typeof v === "object" && v !== null && !Array.isArray(v);
const isText = (v: unknown): v is string => typeof v === "string";

// The message rule: `message`, else `error` text, else the message of an `error` object.
export function messageOf(value: unknown, depth = 0): string | undefined {
  if (!isObject(value) || depth > 8) return undefined;
  if (isText(value.message) && value.message !== "") return value.message;
  if (isText(value.error) && value.error !== "") return value.error;
  if (isObject(value.error)) return messageOf(value.error, depth + 1);
  return undefined;
}

const isAbort = (failure: unknown) =>
  isObject(failure) || failure instanceof Error ? (failure as { name?: unknown }).name === "AbortError" : false;

export function chatErrorText(failure: unknown, stopped = false): string {
  if (stopped || isAbort(failure)) return TEXTS.stopped;
  let status: number | undefined;
  let message: string | undefined;
  if (failure instanceof ChatHttpError) {
    status = failure.status;
    message = failure.bodyMessage;
  } else if (failure instanceof ChatNetworkError) {
    return TEXTS.network;
  } else if (isObject(failure) || failure instanceof Error) {
    const f = failure as Json;
    if (typeof f.status === "number" && Number.isFinite(f.status)) status = f.status;
    message = messageOf(f);
  } else if (isText(failure) && failure !== "") {
    message = failure;
  }
  if (message === "ai_turn_limit") return TEXTS.turnLimit;
  if (status !== undefined && status >= 500) return TEXTS.unavailable;
  if (message) return message;
  if (status !== undefined) return `AI chat could not complete the request (HTTP ${status}). Please try again.`;
  return TEXTS.generic;
}

export function checkResponseStatus(response: unknown): void {
  if (!isObject(response)) throw new AiChatIncompleteError(TEXTS.invalidResponse);
  const status = response.status;
  if (status === "incomplete") {
    const details = response.incomplete_details;
    const reason = isObject(details) ? details.reason : undefined;
    if (reason === "max_output_tokens") throw new AiChatIncompleteError(TEXTS.length, "length");
    if (reason === "content_filter") throw new AiChatIncompleteError(TEXTS.contentFilter, "content-filter");
    throw new AiChatIncompleteError(TEXTS.notFinished, "other");
  }
  if ((response.error !== undefined && response.error !== null) || status === "failed" || status === "cancelled") {
    throw new AiChatIncompleteError(messageOf(response) ?? TEXTS.notFinished);
  }
  if (status !== undefined && status !== null && status !== "completed") {
    throw new AiChatIncompleteError(TEXTS.unfinished, "other");
  }
}

export function newTurnId(randomUUID: () => string): string {
  return `t_${randomUUID().replace(/[^A-Za-z0-9]/g, "")}`.slice(0, 64);
}

// ---- the event stream ---------------------------------------------------------------------------

export interface StreamEvent {
  event: string | undefined;
  data: string | undefined;
}

// Line-level reader of a server-sent event stream, fed as text arrives.
export class EventStreamReader {
  private pending = "";
  private data: string[] = [];
  private hasData = false;
  private event: string | undefined;

  push(chunk: string): StreamEvent[] {
    this.pending += chunk;
    const events: StreamEvent[] = [];
    for (;;) {
      const match = /\r\n|\r|\n/.exec(this.pending);
      if (!match) break;
      // A carriage return at the very end may be the first half of CRLF.
      if (match[0] === "\r" && match.index === this.pending.length - 1) break;
      const line = this.pending.slice(0, match.index);
      this.pending = this.pending.slice(match.index + match[0].length);
      this.line(line, events);
    }
    return events;
  }

  end(): StreamEvent[] {
    const events: StreamEvent[] = [];
    const rest = this.pending.endsWith("\r") ? this.pending.slice(0, -1) : this.pending;
    this.pending = "";
    if (rest !== "") this.line(rest, events);
    this.dispatch(events);
    return events;
  }

  private line(line: string, events: StreamEvent[]): void {
    if (line === "") {
      this.dispatch(events);
      return;
    }
    const colon = line.indexOf(":");
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? "" : line.slice(colon + 1);
    if (value.startsWith(" ")) value = value.slice(1);
    if (field === "data") {
      this.data.push(value);
      this.hasData = true;
    } else if (field === "event" && this.event === undefined) {
      this.event = value;
    }
  }

  private dispatch(events: StreamEvent[]): void {
    if (this.hasData || this.event !== undefined) {
      events.push({ event: this.event, data: this.hasData ? this.data.join("\n") : undefined });
    }
    this.data = [];
    this.hasData = false;
    this.event = undefined;
  }
}

// ---- requests -----------------------------------------------------------------------------------

export type FetchLike = (input: string, init: RequestInit) => Promise<Response>;

export interface ToolDefinition {
  type: "function";
  name: string;
  description?: string;
  [key: string]: unknown;
}

export type ToolHandler = (name: string, args: Record<string, unknown>, signal: AbortSignal) => Promise<unknown>;

export interface ChatOptions {
  signal: AbortSignal;
  system: string;
  apiBaseUrl: string;
  customTools?: ToolDefinition[];
  onToolCall?: ToolHandler;
  fetch?: FetchLike;
  randomUUID?: () => string;
  catalogue?: CatalogueTool[];
}

async function bodyMessage(response: Response): Promise<string | undefined> {
  try {
    const text = await response.text();
    return messageOf(JSON.parse(text));
  } catch {
    return undefined;
  }
}

async function post(options: ChatOptions, url: string, body: unknown): Promise<Response> {
  if (!options.apiBaseUrl) throw new AiChatIncompleteError(TEXTS.noService);
  const send = options.fetch ?? ((input, init) => fetch(input, init));
  let response: Response;
  try {
    response = await send(url, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
      signal: options.signal,
      credentials: "omit",
    });
  } catch (failure) {
    if (options.signal.aborted || isAbort(failure)) throw failure;
    throw new ChatNetworkError(failure);
  }
  if (!response.ok) throw new ChatHttpError(response.status, await bodyMessage(response));
  return response;
}

const conversation = (messages: ChatMessage[]) =>
  messages
    .filter((m) => m.role === "user" || m.role === "assistant" || m.role === "system")
    .map((m) => ({ role: m.role, content: messageText(m) }))
    .filter((m) => m.content !== "");

function failureUpdate(
  content: MessagePart[],
  custom: CustomMetadata,
  failure: unknown,
  signal: AbortSignal,
): MessageUpdate {
  const stopped = signal.aborted;
  const reason: IncompleteReason = stopped
    ? "cancelled"
    : failure instanceof AiChatIncompleteError
      ? failure.reason
      : "error";
  return {
    content,
    status: { type: "incomplete", reason, error: chatErrorText(failure, stopped) },
    metadata: { custom: { ...custom, activity: "" } },
  };
}

function takeResponseMetadata(custom: CustomMetadata, response: unknown): void {
  if (!isObject(response)) return;
  if (isText(response.id)) custom.openaiResponseId = response.id;
  if (isText(response.model)) custom.model = response.model;
  if (response.usage !== undefined && response.usage !== null) custom.usage = response.usage;
}

const snapshot = (content: MessagePart[]) => content.map((part) => ({ ...part }));

// ---- Ask mode -----------------------------------------------------------------------------------

export async function* runStreamingChat(messages: ChatMessage[], options: ChatOptions): AsyncGenerator<MessageUpdate> {
  const custom: CustomMetadata = { activity: "Thinking…", requestedModel: CHAT_MODEL };
  let text = "";
  const content = (): MessagePart[] => (text === "" ? [] : [{ type: "text", text }]);
  yield { content: [], status: { type: "running" }, metadata: { custom: { ...custom } } };
  let reader: ReadableStreamDefaultReader<Uint8Array> | undefined;
  try {
    const response = await post(options, `${options.apiBaseUrl}/ai/chat/stream`, {
      messages: conversation(messages),
      systemPrompt: `${baseAssistantPrompt}\n\n${options.system}`,
      model: CHAT_MODEL,
      reasoningEffort: REASONING_EFFORT,
      turnId: newTurnId(options.randomUUID ?? (() => crypto.randomUUID())),
    });
    if (!response.body) throw new AiChatIncompleteError(TEXTS.noBody);
    reader = response.body.getReader();
    const decoder = new TextDecoder("utf-8");
    const stream = new EventStreamReader();
    let finished = false;
    const handle = (event: StreamEvent): boolean => {
      if (event.data === undefined) return false;
      if (event.data === "[DONE]") return true;
      let data: unknown;
      try {
        data = JSON.parse(event.data);
      } catch {
        throw new AiChatIncompleteError(TEXTS.unreadableStream);
      }
      if (!isObject(data)) throw new AiChatIncompleteError(TEXTS.invalidStream);
      const kind = isText(data.type) ? data.type : event.event;
      const inner = isObject(data.response) ? data.response : undefined;
      takeResponseMetadata(custom, inner);
      switch (kind) {
        case "error":
        case "response.error":
        case "response.failed":
        case "response.cancelled":
          throw new AiChatIncompleteError(messageOf(inner) ?? messageOf(data) ?? TEXTS.notFinished);
        case "response.incomplete":
          checkResponseStatus({ ...(inner ?? {}), status: "incomplete" });
          throw new AiChatIncompleteError(TEXTS.notFinished, "other");
        case "response.completed":
          checkResponseStatus(inner ?? { status: "completed" });
          return true;
        case "response.output_text.delta":
          if (isText(data.delta)) text += data.delta;
          return false;
        default:
          return false;
      }
    };
    while (!finished) {
      const chunk = await reader.read();
      const before = text;
      const events = chunk.done
        ? stream.push(decoder.decode()).concat(stream.end())
        : stream.push(decoder.decode(chunk.value, { stream: true }));
      for (const event of events) {
        if (handle(event)) {
          finished = true;
          break;
        }
      }
      if (text !== before && !finished) {
        custom.activity = "Writing answer…";
        yield { content: content(), status: { type: "running" }, metadata: { custom: { ...custom } } };
      }
      if (chunk.done && !finished) throw new AiChatIncompleteError(TEXTS.endedEarly);
    }
    if (text.trim() === "") throw new AiChatIncompleteError(TEXTS.empty);
    await reader.cancel().catch(() => undefined);
    yield { content: content(), status: { type: "complete", reason: "stop" }, metadata: { custom: { ...custom, activity: "" } } };
  } catch (failure) {
    await reader?.cancel().catch(() => undefined);
    yield failureUpdate(content(), custom, failure, options.signal);
  } finally {
    try {
      reader?.releaseLock();
    } catch {
      // already released
    }
  }
}

// ---- Agent mode ---------------------------------------------------------------------------------

export type AgentDecision =
  | { type: "final"; content: string; toolSuggestions: { slug: string }[] }
  | { type: "function_call"; functionName: "get_tools_for_domain"; args: { domain: string } }
  | { type: "function_call"; functionName: "search_tools"; args: { query: string } };

export const agentDecisionSchema = {
  type: "object",
  properties: {
    type: { type: "string", enum: ["final", "function_call"] },
    content: { type: "string" },
    functionName: { type: "string", enum: ["none", "get_tools_for_domain", "search_tools"] },
    args: {
      type: "object",
      properties: { domain: { type: "string" }, query: { type: "string" } },
      required: ["domain", "query"],
      additionalProperties: false,
    },
    toolSuggestions: {
      type: "array",
      items: {
        type: "object",
        properties: { slug: { type: "string" } },
        required: ["slug"],
        additionalProperties: false,
      },
    },
  },
  required: ["type", "content", "functionName", "args", "toolSuggestions"],
  additionalProperties: false,
} as const;

export function acceptDecision(value: unknown): AgentDecision | undefined {
  if (!isObject(value)) return undefined;
  const args = isObject(value.args) ? value.args : undefined;
  if (value.type === "function_call") {
    if (value.functionName === "get_tools_for_domain" && args && isText(args.domain)) {
      return { type: "function_call", functionName: "get_tools_for_domain", args: { domain: args.domain } };
    }
    if (value.functionName === "search_tools" && args && isText(args.query)) {
      return { type: "function_call", functionName: "search_tools", args: { query: args.query } };
    }
    return undefined;
  }
  if (value.type === "final" && isText(value.content)) {
    const suggestions = Array.isArray(value.toolSuggestions) ? value.toolSuggestions : [];
    return {
      type: "final",
      content: value.content,
      toolSuggestions: suggestions
        .filter((s): s is { slug: string } => isObject(s) && isText(s.slug))
        .map((s) => ({ slug: s.slug })),
    };
  }
  return undefined;
}

const FENCED_JSON = /```json[^\n]*\n?([\s\S]*?)```/i;
const holdsFencedJson = (text: string) => /```json/i.test(text);

// Top-level balanced {...} spans, ignoring braces inside strings.
export function braceSpans(text: string): string[] {
  const spans: string[] = [];
  let depth = 0;
  let start = -1;
  let inString = false;
  let escaped = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (inString) {
      if (escaped) escaped = false;
      else if (c === "\\") escaped = true;
      else if (c === '"') inString = false;
      continue;
    }
    if (c === '"') inString = depth > 0;
    else if (c === "{") {
      if (depth === 0) start = i;
      depth++;
    } else if (c === "}" && depth > 0) {
      depth--;
      if (depth === 0) spans.push(text.slice(start, i + 1));
    }
  }
  return spans;
}

export function findDecision(text: string, parsed?: unknown): AgentDecision | undefined {
  const fromParsed = acceptDecision(parsed);
  if (fromParsed) return fromParsed;
  const trimmed = text.trim();
  let first: string | undefined;
  const fenced = FENCED_JSON.exec(trimmed);
  if (fenced) first = (fenced[1] ?? "").trim();
  else if (trimmed.startsWith("{") && trimmed.endsWith("}")) first = trimmed;
  const candidates = [...(first !== undefined ? [first] : []), ...braceSpans(first ?? trimmed)];
  let decision: AgentDecision | undefined;
  const seen = new Set<string>();
  for (const candidate of candidates) {
    if (candidate === "" || seen.has(candidate)) continue;
    seen.add(candidate);
    try {
      decision = acceptDecision(JSON.parse(candidate)) ?? decision;
    } catch {
      // not JSON; try the next one
    }
  }
  return decision;
}

const decisionExample = (type: string, content: string, functionName: string, domain: string, query: string, slugs: string[]) =>
  JSON.stringify({ type, content, functionName, args: { domain, query }, toolSuggestions: slugs.map((slug) => ({ slug })) });

export function agentInstructions(system: string, tools: ToolDefinition[], catalogue: CatalogueTool[]): string {
  const domains = catalogueDomains(catalogue);
  // An empty catalogue has nothing to search or suggest, so its functions are not offered.
  const webTools = catalogue.length > 0;
  const rules = [
    "You are a frontend-orchestrated assistant for Corvelle Works. You can either answer directly or request frontend functions. Return JSON only. Do not return prose outside JSON.",
    // Nothing to suggest without a catalogue, so its example suggests nothing.
    `For a direct answer use: ${decisionExample("final", "markdown answer", "none", "", "", webTools ? ["tool-slug"] : [])}`,
    // The examples naming catalogue domains only exist when the catalogue has domains.
    ...(domains[0] !== undefined
      ? [`To request tools for a domain use: ${decisionExample("function_call", "", "get_tools_for_domain", domains[0], "", [])}`]
      : []),
    ...(webTools
      ? [
          `To search tools for a broad task use: ${decisionExample("function_call", "", "search_tools", "", "format json", [])}`,
          "Only request domains from the available domains list.",
        ]
      : []),
    ...(domains.length >= 2
      ? [
          `When the user asks about a specific supported domain such as ${domains[0]} or ${domains[1]}, prefer calling get_tools_for_domain before giving the final answer.`,
        ]
      : []),
    ...(webTools
      ? [
          "If the user is asking for a tool but not naming a precise supported domain, prefer search_tools with the user's task phrasing. If the user asks about a supported domain and useful tools exist, include toolSuggestions in the final response. Use toolSuggestions only with tool slugs returned by the frontend function. Keep toolSuggestions short and useful, usually 1 to 3 items.",
        ]
      : []),
  ].join(" ");
  const lines = [baseAssistantPrompt, `Current page context: ${system || "\n"}`, rules];
  if (tools.length > 0) {
    lines.push(
      "",
      "Current page tools are available for direct action.",
      webTools
        ? "When those tools can satisfy the user's request, call them directly instead of calling get_tools_for_domain or replying with a large code block."
        : "When those tools can satisfy the user's request, call them directly instead of replying with a large code block.",
      "If there is both a validate-style tool and an update/apply-style tool, validate first and only apply once validation succeeds.",
      "After using the page tools, return a concise final answer that summarizes what changed or what failed.",
      "",
      "Available page tools:",
      ...tools.map((t) => `- ${t.name}${t.description ? `: ${t.description}` : ""}`),
    );
  }
  if (webTools) {
    lines.push(
      "",
      "Available domains:",
      ...domains.map((d) => `- ${d}`),
      "",
      "General tool search is also available through `search_tools` for broad requests that do not map cleanly to one domain.",
    );
  }
  return lines.join("\n");
}

// The decision schema sent with a step: without a catalogue only a final answer is left to give.
export function agentDecisionSchemaFor(catalogue: CatalogueTool[]) {
  if (catalogue.length > 0) return agentDecisionSchema;
  const { properties } = agentDecisionSchema;
  return {
    ...agentDecisionSchema,
    properties: {
      ...properties,
      type: { type: "string", enum: ["final"] },
      functionName: { type: "string", enum: ["none"] },
      toolSuggestions: { ...properties.toolSuggestions, maxItems: 0 },
    },
  };
}

type InputItem = Json;

export function agentChain(messages: ChatMessage[]): { previous?: string; input: InputItem[] } {
  const items = (list: ChatMessage[]) =>
    list
      .filter((m) => m.role === "user" || m.role === "assistant" || m.role === "system")
      .map((m) => ({ m, text: messageText(m) }))
      .filter(({ text }) => text !== "")
      .map(({ m, text }) =>
        m.role === "assistant"
          ? { type: "message", role: m.role, content: text, phase: "final_answer" }
          : { type: "message", role: m.role, content: text },
      );
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i]!;
    if (m.role !== "assistant") continue;
    if (m.status?.type === "incomplete") break;
    const custom = m.metadata?.custom;
    const model = custom?.requestedModel ?? custom?.model;
    if (model !== undefined && model !== CHAT_MODEL) break;
    const id = custom?.openaiResponseId;
    if (!id || id.trim() === "") continue;
    if (i < messages.length - 1) return { previous: id, input: items(messages.slice(i + 1)) };
    break;
  }
  return { input: items(messages) };
}

function answerTextOf(response: Json): string {
  if (isText(response.output_text) && response.output_text.trim() !== "") return response.output_text.trim();
  const texts: string[] = [];
  for (const item of Array.isArray(response.output) ? response.output : []) {
    if (!isObject(item) || item.type !== "message" || !Array.isArray(item.content)) continue;
    for (const part of item.content) {
      if (!isObject(part)) continue;
      if (part.type === "output_text" && isText(part.text)) texts.push(part.text);
      if (part.type === "refusal" && isText(part.refusal)) texts.push(part.refusal);
    }
  }
  return texts.join("\n\n").trim();
}

interface FunctionCall {
  call_id: string;
  name: string;
  arguments?: string;
}

function functionCallsOf(response: Json): FunctionCall[] {
  const calls: FunctionCall[] = [];
  for (const item of Array.isArray(response.output) ? response.output : []) {
    if (!isObject(item) || item.type !== "function_call") continue;
    calls.push({
      call_id: isText(item.call_id) ? item.call_id : "",
      name: isText(item.name) ? item.name : "",
      ...(isText(item.arguments) ? { arguments: item.arguments } : {}),
    });
  }
  return calls;
}

function reasoningOf(response: Json): string[] {
  const texts: string[] = [];
  for (const item of Array.isArray(response.output) ? response.output : []) {
    if (!isObject(item) || item.type !== "reasoning" || !Array.isArray(item.summary)) continue;
    for (const part of item.summary) {
      if (isObject(part) && part.type === "summary_text" && isText(part.text) && part.text.trim() !== "") {
        texts.push(part.text.trim());
      }
    }
  }
  return texts;
}

const looksLikeJson = (text: string) => text.startsWith("{") || text.startsWith("[") || holdsFencedJson(text);

export function responsesUrl(apiBaseUrl: string): string {
  const base = apiBaseUrl.replace(/\/$/, "");
  return `${base.endsWith("/v1") ? base : `${base}/v1`}/responses`;
}

export async function* runAgentTurn(messages: ChatMessage[], options: ChatOptions): AsyncGenerator<MessageUpdate> {
  const { signal } = options;
  const tools = options.customTools ?? [];
  const catalogue = options.catalogue ?? toolCatalogue;
  const trace: unknown[] = [];
  const custom: CustomMetadata = { activity: "Thinking…", requestedModel: CHAT_MODEL, agentTrace: trace };
  const content: MessagePart[] = [];
  const update = (status: MessageUpdate["status"] = { type: "running" }): MessageUpdate => ({
    content: snapshot(content),
    status,
    metadata: { custom: { ...custom, agentTrace: [...trace] } },
  });
  const stopIfAborted = () => {
    if (signal.aborted) throw signal.reason ?? new DOMException("Request stopped.", "AbortError");
  };
  const pushReasoning = (text: string) => {
    const last = content[content.length - 1];
    if (last?.type === "reasoning" && last.text === text) return;
    content.push({ type: "reasoning", text } satisfies ReasoningPart);
  };
  try {
    const turnId = newTurnId(options.randomUUID ?? (() => crypto.randomUUID()));
    const instructions = agentInstructions(options.system, tools, catalogue);
    const chain = agentChain(messages);
    let previous = chain.previous;
    let input: InputItem[] = chain.input;
    for (let step = 0; step < AGENT_STEP_LIMIT; step++) {
      custom.activity = step === 0 ? "Thinking…" : "Reviewing tool results…";
      yield update();
      stopIfAborted();
      const answer = await post(options, responsesUrl(options.apiBaseUrl), {
        model: CHAT_MODEL,
        instructions,
        input,
        ...(previous !== undefined ? { previous_response_id: previous } : {}),
        tools,
        tool_choice: "auto",
        parallel_tool_calls: false,
        text: { format: { type: "json_schema", name: "frontend_agent_decision", schema: agentDecisionSchemaFor(catalogue), strict: true } },
        reasoning: { summary: "auto", effort: REASONING_EFFORT },
        turnId,
      });
      let response: unknown;
      try {
        response = await answer.json();
      } catch {
        stopIfAborted();
        throw new AiChatIncompleteError(TEXTS.invalidResponse);
      }
      stopIfAborted();
      if (!isObject(response)) throw new AiChatIncompleteError(TEXTS.invalidResponse);
      takeResponseMetadata(custom, response);
      const text = answerTextOf(response);
      const decision = findDecision(text, response.output_parsed);
      const calls = functionCallsOf(response);
      trace.push({
        type: "model",
        content: text !== "" ? text : JSON.stringify(calls),
        ...(decision ? { parsed: [decision] } : {}),
      });
      for (const summary of reasoningOf(response)) pushReasoning(summary);
      if (response.status !== undefined && response.status !== null && response.status !== "completed") {
        const shown = decision?.type === "final" ? decision.content : looksLikeJson(text) ? "" : text;
        if (shown !== "") content.push({ type: "text", text: shown });
      }
      checkResponseStatus(response);

      if (calls.length === 0 && decision?.type === "final") {
        if (decision.content.trim() === "") throw new AiChatIncompleteError(TEXTS.empty);
        content.push({ type: "text", text: decision.content });
        const actions = decision.toolSuggestions.flatMap((s) => {
          const tool = catalogue.find((t) => t.slug === s.slug);
          return tool ? [{ label: tool.name, href: `/${tool.slug}/`, title: tool.description, toolSlug: tool.slug }] : [];
        });
        if (actions.length > 0) custom.actions = actions;
        custom.activity = "";
        yield update({ type: "complete", reason: "stop" });
        return;
      }
      const fromDecision = calls.length === 0 && decision?.type === "function_call";
      const toRun: FunctionCall[] = fromDecision
        ? [{ call_id: `schema_call_${step}`, name: decision.functionName, arguments: JSON.stringify(decision.args) }]
        : calls;
      if (toRun.length === 0) {
        if (text !== "" && !looksLikeJson(text)) {
          content.push({ type: "text", text });
          custom.activity = "";
          yield update({ type: "complete", reason: "stop" });
          return;
        }
        throw new AiChatIncompleteError(TEXTS.unreadableAnswer);
      }
      const outputs: InputItem[] = [];
      let decisionAnswer = "";
      for (const call of toRun) {
        const raw = call.arguments === undefined || call.arguments.trim() === "" ? "{}" : call.arguments;
        let args: unknown;
        try {
          args = JSON.parse(raw);
        } catch {
          throw new AiChatIncompleteError(
            `The assistant supplied invalid arguments for "${call.name}". Please try again.`,
          );
        }
        if (!isObject(args)) throw new AiChatIncompleteError(TEXTS.argumentsNotObject);
        const part: ToolCallPart = {
          type: "tool-call",
          toolCallId: call.call_id,
          toolName: call.name,
          args,
          argsText: call.arguments !== undefined && call.arguments.trim() !== "" ? call.arguments : JSON.stringify(args, null, 2),
        };
        content.push(part);
        custom.activity = `Running ${call.name}…`;
        yield update();
        stopIfAborted();
        let result: unknown;
        try {
          if (call.name === "get_tools_for_domain" && isText(args.domain)) {
            result = getToolsForDomain(catalogue, args.domain);
          } else if (call.name === "search_tools" && isText(args.query)) {
            result = searchTools(catalogue, args.query);
          } else if (tools.some((t) => t.name === call.name) && options.onToolCall) {
            result = await options.onToolCall(call.name, args, signal);
          } else {
            throw new AiChatIncompleteError(
              `The requested tool "${call.name}" is unavailable or its arguments are invalid.`,
            );
          }
        } catch (failure) {
          if (!signal.aborted) {
            const error = chatErrorText(failure);
            part.result = { error };
            part.isError = true;
            trace.push({ type: "function", functionName: call.name, args, result: { error } });
            throw failure instanceof AiChatIncompleteError ? failure : new AiChatIncompleteError(error);
          }
          throw failure;
        }
        stopIfAborted();
        if (result === undefined) result = null;
        part.result = result;
        trace.push({ type: "function", functionName: call.name, args, result });
        const json = JSON.stringify(result);
        outputs.push({ type: "function_call_output", call_id: call.call_id, output: json });
        decisionAnswer = json;
        custom.activity = `Finished ${call.name}`;
        yield update();
      }
      previous = isText(response.id) ? response.id : previous;
      input = fromDecision
        ? [
            {
              type: "message",
              role: "user",
              content: `Frontend function ${toRun[0]!.name} returned:\n${decisionAnswer}\nReturn a final JSON response using the configured schema. Include useful toolSuggestions by slug when relevant.`,
            },
          ]
        : outputs;
    }
    throw new AiChatIncompleteError(TEXTS.stepLimit, "tool-calls");
  } catch (failure) {
    yield failureUpdate(snapshot(content), { ...custom, agentTrace: [...trace] }, failure, signal);
  }
}
