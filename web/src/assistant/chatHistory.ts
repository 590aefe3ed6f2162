// Saved chats of the assistant: one JSON array per storage key in local storage, read once per
// mount, written whole 600 ms after the last change.
import { storedSizes } from "../lib/storageUse";
import type { ChatMessage, MessagePart, MessageStatus } from "./chatMessages";

export interface ChatThread {
  id: string;
  title: string;
  createdAt: string;
  updatedAt: string;
  messages: ChatMessage[];
  draft?: string;
  titleIsCustom?: boolean;
}

export const HISTORY_TEXTS = {
  unreadable: "Saved chat history could not be read. The original data has not been changed.",
  unreadableAlert:
    "Saved chats could not be read. New messages stay in this tab; export them before leaving. Your original history has not been overwritten.",
  writeFailed:
    "Chat history could not be saved on this device. Free up browser storage or download your chats before leaving.",
  interrupted: "This response was interrupted when the page closed. Retry to continue.",
  trimmed: "Earlier messages of this chat were dropped to fit this device's chat storage.",
} as const;

export const NEW_CHAT_TITLE = "New chat";
export const SAVE_DELAY_MS = 600;
const TITLE_LENGTH = 48;
export const CUSTOM_TITLE_LENGTH = 120;

type Json = Record<string, unknown>;
const isObject = (v: unknown): v is Json => typeof v === "object" && v !== null && !Array.isArray(v);
const isText = (v: unknown): v is string => typeof v === "string";

function validMessage(v: unknown): boolean {
  if (!isObject(v)) return false;
  if (v.role !== "user" && v.role !== "assistant" && v.role !== "system") return false;
  if (isText(v.content)) return true;
  if (!Array.isArray(v.content)) return false;
  return v.content.every(
    (p) => isObject(p) && isText(p.type) && (p.type !== "text" && p.type !== "reasoning" ? true : isText(p.text)),
  );
}

function validThread(v: unknown): boolean {
  return (
    isObject(v) &&
    [v.id, v.title, v.createdAt, v.updatedAt].every(isText) &&
    (v.draft === undefined || isText(v.draft)) &&
    (v.titleIsCustom === undefined || typeof v.titleIsCustom === "boolean") &&
    Array.isArray(v.messages) &&
    v.messages.every(validMessage)
  );
}

function readMessage(raw: Json, index: number): ChatMessage {
  const content: MessagePart[] = isText(raw.content)
    ? [{ type: "text", text: raw.content }]
    : (raw.content as MessagePart[]);
  const message: ChatMessage = {
    id: isText(raw.id) ? raw.id : `message_${index}`,
    createdAt: isText(raw.createdAt) ? raw.createdAt : new Date(0).toISOString(),
    role: raw.role as ChatMessage["role"],
    content,
  };
  if (raw.role === "assistant") {
    let status = isObject(raw.status) ? (raw.status as unknown as MessageStatus) : undefined;
    if (status?.type === "running") status = { type: "incomplete", reason: "error", error: HISTORY_TEXTS.interrupted };
    if (status) message.status = status;
  }
  if (isObject(raw.metadata) && isObject(raw.metadata.custom)) message.metadata = { custom: raw.metadata.custom };
  return message;
}

// Absent means no chats; anything that is not a list of valid threads is refused unchanged.
export function parseHistory(text: string | null): ChatThread[] {
  if (text === null || text === "") return [];
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    throw new Error(HISTORY_TEXTS.unreadable);
  }
  if (!Array.isArray(value) || !value.every(validThread)) throw new Error(HISTORY_TEXTS.unreadable);
  return (value as Json[]).map((t) => {
    const thread: ChatThread = {
      id: t.id as string,
      title: t.title as string,
      createdAt: t.createdAt as string,
      updatedAt: t.updatedAt as string,
      messages: (t.messages as Json[]).map(readMessage),
    };
    if (isText(t.draft)) thread.draft = t.draft;
    if (t.titleIsCustom === true) thread.titleIsCustom = true;
    return thread;
  });
}

export function newThreadId(now: number, random: () => number): string {
  let suffix = "";
  for (let i = 0; i < 6; i++) suffix += Math.floor(random() * 36).toString(36);
  return `chat_${now}_${suffix}`;
}

export function newThread(now: number, random: () => number): ChatThread {
  const at = new Date(now).toISOString();
  return { id: newThreadId(now, random), title: NEW_CHAT_TITLE, createdAt: at, updatedAt: at, messages: [] };
}

export function deriveTitle(messages: ChatMessage[]): string {
  const first = messages.find((m) => m.role === "user");
  if (!first) return NEW_CHAT_TITLE;
  const text = first.content
    .filter((p) => p.type === "text")
    .map((p) => (p as { text: string }).text)
    .join(" ")
    .replace(/\s+/g, " ")
    .trim()
    .slice(0, TITLE_LENGTH);
  return text === "" ? NEW_CHAT_TITLE : text;
}

// Everything is kept once: a tool's answer in its tool-call part, an answer in the message's
// text. The agent trace keeps each call without its result, and each model step's decision
// without the answer text (its raw text, which held the same answer, goes with it).
function traceWithoutCopies(trace: unknown[], texts: ReadonlySet<string>): unknown[] {
  return trace.map((step) => {
    if (!isObject(step)) return step;
    if ("result" in step) {
      const { result: _result, ...rest } = step;
      return rest;
    }
    if (step.type !== "model") return step;
    const { content, parsed, ...rest } = step;
    const out: Json = { ...rest };
    if (!Array.isArray(parsed) && !(isText(content) && texts.has(content))) out.content = content;
    if (Array.isArray(parsed)) {
      out.parsed = parsed.map((d) => {
        if (!isObject(d) || !isText(d.content) || !texts.has(d.content)) return d;
        const { content: _content, ...decision } = d;
        return decision;
      });
    }
    return out;
  });
}

// The stored form: only the fields of a stored message, metadata only when it says something.
export function storedMessage(m: ChatMessage): ChatMessage {
  const out: ChatMessage = { id: m.id, createdAt: m.createdAt, role: m.role, content: m.content };
  if (m.role === "assistant" && m.status) out.status = m.status;
  let custom = m.metadata?.custom;
  if (custom && Array.isArray(custom.agentTrace)) {
    const texts = new Set(m.content.flatMap((p) => (p.type === "text" ? [p.text] : [])));
    custom = { ...custom, agentTrace: traceWithoutCopies(custom.agentTrace, texts) };
  }
  if (custom && Object.keys(custom).length > 0) out.metadata = { custom };
  return out;
}

// Characters all saved chats may take in local storage together, which they share with the
// drafts' recovery record.
export const CHAT_STORAGE_LIMIT = 1_000_000;

const TRIMMED_ID = "trimmed";

// The newest chat cut to `budget` characters of JSON: its oldest messages go first, and a system
// message in their place says so. Null when it fits as it is.
function trimmedThread(thread: ChatThread, budget: number): ChatThread | null {
  if (JSON.stringify(thread).length <= budget) return null;
  const messages = thread.messages[0]?.id === TRIMMED_ID ? thread.messages.slice(1) : thread.messages;
  const mark = (createdAt: string): ChatMessage => ({ id: TRIMMED_ID, createdAt, role: "system", content: [{ type: "text", text: HISTORY_TEXTS.trimmed }] });
  const sizes = messages.map((m) => JSON.stringify(m).length + 1);
  let used = JSON.stringify({ ...thread, messages: [mark(thread.createdAt)] }).length + sizes.reduce((a, b) => a + b, 0);
  let first = 0;
  while (first < messages.length && used > budget) used -= sizes[first++]!;
  const kept = messages.slice(first);
  return { ...thread, messages: [mark(kept[0]?.createdAt ?? thread.createdAt), ...kept] };
}

// The newest chats that fit in `budget` characters as one JSON list; the newest is always kept,
// cut to its latest messages when it alone is larger.
export function boundedThreads(list: ChatThread[], budget: number): ChatThread[] {
  const newest = list[0];
  if (!newest) return list;
  const trimmed = trimmedThread(newest, budget - 2);
  let used = 2 + JSON.stringify(trimmed ?? newest).length;
  let kept = 1;
  for (const thread of list.slice(1)) {
    used += JSON.stringify(thread).length + 1;
    if (used > budget) break;
    kept++;
  }
  if (!trimmed && kept === list.length) return list;
  return [trimmed ?? newest, ...list.slice(1, kept)];
}

// Newest first; a stable sort keeps the just-updated chat (moved to the front) ahead of equals.
function reorder(list: ChatThread[], updated: ChatThread): ChatThread[] {
  return [updated, ...list.filter((t) => t.id !== updated.id)].sort((a, b) =>
    a.updatedAt === b.updatedAt ? 0 : a.updatedAt < b.updatedAt ? 1 : -1,
  );
}

export function withMessages(list: ChatThread[], id: string, messages: ChatMessage[], now: number): ChatThread[] {
  const thread = list.find((t) => t.id === id);
  if (!thread) return list;
  const stored = messages.map(storedMessage);
  if (JSON.stringify(stored) === JSON.stringify(thread.messages)) return list;
  const updated: ChatThread = {
    ...thread,
    messages: stored,
    updatedAt: new Date(now).toISOString(),
    title: thread.titleIsCustom ? thread.title : deriveTitle(stored),
  };
  return reorder(list, updated);
}

export function withDraft(list: ChatThread[], id: string, draft: string): ChatThread[] {
  const thread = list.find((t) => t.id === id);
  if (!thread || (thread.draft ?? "") === draft) return list;
  const updated: ChatThread = { ...thread };
  if (draft === "") delete updated.draft;
  else updated.draft = draft;
  return reorder(list, updated);
}

export function renamed(list: ChatThread[], id: string, name: string): ChatThread[] {
  const title = name.trim().slice(0, CUSTOM_TITLE_LENGTH);
  if (title === "") return list;
  return list.map((t) => (t.id === id ? { ...t, title, titleIsCustom: true } : t));
}

// Removing the last chat leaves a new empty one.
export function withoutThread(list: ChatThread[], id: string, fresh: () => ChatThread): ChatThread[] {
  const rest = list.filter((t) => t.id !== id);
  return rest.length > 0 ? rest : [fresh()];
}

export const isBlankThread = (t: ChatThread) => t.messages.length === 0 && (t.draft ?? "").trim() === "";

export interface Timers {
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface HistoryStorage {
  readonly length: number;
  key(index: number): string | null;
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

// The chats of every key starting with `prefix` share `limit` characters.
export interface HistoryBound {
  prefix: string;
  limit: number;
}

// Writes the whole list, debounced; never writes when the read failed or the list is empty.
export class HistorySaver {
  private timer: unknown = undefined;
  private latest: ChatThread[] | undefined;
  private lastWritten: string | undefined;

  constructor(
    private readonly key: string,
    private readonly storage: () => HistoryStorage,
    private readonly timers: Timers,
    private readonly onError: (text: string) => void,
    private readonly enabled: boolean,
    initialText: string | null,
    private readonly bound?: HistoryBound,
    private readonly onDropped?: (ids: string[]) => void,
  ) {
    this.lastWritten = initialText ?? undefined;
  }

  schedule(list: ChatThread[]): void {
    this.latest = list;
    if (this.timer !== undefined) this.timers.clearTimeout(this.timer);
    this.timer = this.timers.setTimeout(() => {
      this.timer = undefined;
      this.flush();
    }, SAVE_DELAY_MS);
  }

  flush(): void {
    if (this.timer !== undefined) {
      this.timers.clearTimeout(this.timer);
      this.timer = undefined;
    }
    const list = this.latest;
    if (!this.enabled || !list || list.length === 0) return;
    try {
      const storage = this.storage();
      const kept = this.bound ? boundedThreads(list, this.budget(storage, this.bound)) : list;
      const text = JSON.stringify(kept);
      if (text !== this.lastWritten) {
        storage.setItem(this.key, text);
        this.lastWritten = text;
        this.onError("");
      }
      // What storage no longer holds leaves the list now, not at the next start.
      if (kept.length < list.length) this.onDropped?.(list.slice(kept.length).map((t) => t.id));
    } catch (failure) {
      console.error("Chat history could not be saved", failure);
      this.onError(HISTORY_TEXTS.writeFailed);
    }
  }

  // What the other keys under the bound leave for this one; oldest chats of this key go first.
  private budget(storage: HistoryStorage, bound: HistoryBound): number {
    let others = 0;
    for (const [key, size] of storedSizes(storage)) if (key !== this.key && key.startsWith(bound.prefix)) others += size;
    return bound.limit - others - this.key.length;
  }
}
