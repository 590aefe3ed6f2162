import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { QuotaStorage } from "../lib/testStorage";
import type { ChatMessage } from "./chatMessages";
import {
  boundedThreads,
  deriveTitle,
  HISTORY_TEXTS,
  HistorySaver,
  newThread,
  parseHistory,
  renamed,
  storedMessage,
  withDraft,
  withMessages,
  withoutThread,
  type ChatThread,
} from "./chatHistory";

const thread = (id: string, extra: Partial<ChatThread> = {}): ChatThread => ({
  id,
  title: "New chat",
  createdAt: "2024-01-01T00:00:00.000Z",
  updatedAt: "2024-01-01T00:00:00.000Z",
  messages: [],
  ...extra,
});
const say = (text: string): ChatMessage => ({ id: "m1", createdAt: "2024-01-01T00:00:00.000Z", role: "user", content: [{ type: "text", text }] });

describe("reading", () => {
  it.each([
    ["not a list", '{"a":1}'],
    ["a numeric title", JSON.stringify([{ ...thread("a"), title: 5 }])],
    ["a text part without text", JSON.stringify([thread("a", { messages: [{ ...say("x"), content: [{ type: "text" }] } as never] })])],
    ["an unknown role", JSON.stringify([thread("a", { messages: [{ ...say("x"), role: "tool" } as never] })])],
    ["not JSON", "{"],
  ])("refuses %s", (_n, text) => expect(() => parseHistory(text)).toThrow(HISTORY_TEXTS.unreadable));

  it("reads a running answer as interrupted and absent storage as no chats", () => {
    const running: ChatMessage = { id: "a", createdAt: "", role: "assistant", content: [], status: { type: "running" } };
    const [read] = parseHistory(JSON.stringify([thread("t", { messages: [say("hi"), running] })]));
    expect(read!.messages[1]!.status).toEqual({ type: "incomplete", reason: "error", error: HISTORY_TEXTS.interrupted });
    expect(parseHistory(null)).toEqual([]);
  });
});

describe("updates", () => {
  it("titles from the first user message, keeps custom titles, and re-sorts newest first", () => {
    const list = [thread("a"), thread("b")];
    const next = withMessages(list, "b", [say("  Show   me\nall tables ".repeat(5))], Date.parse("2024-02-01T00:00:00Z"));
    expect(next.map((t) => t.id)).toEqual(["b", "a"]);
    expect(next[0]!.title).toBe(deriveTitle([say("  Show   me\nall tables ".repeat(5))]));
    expect(next[0]!.title).toHaveLength(48);
    expect(withMessages(next, "b", next[0]!.messages, Date.now())).toBe(next);
    const custom = renamed(next, "b", `  ${"n".repeat(200)}  `);
    expect(custom[0]).toMatchObject({ title: "n".repeat(120), titleIsCustom: true });
    expect(renamed(next, "b", "   ")).toBe(next);
    expect(withMessages(custom, "b", [say("other")], Date.now())[0]!.title).toBe("n".repeat(120));
  });

  it("a draft change puts the chat in front of equals; deleting the only chat leaves a new one", () => {
    const list = [thread("a"), thread("b")];
    expect(withDraft(list, "b", "typed").map((t) => t.id)).toEqual(["b", "a"]);
    const left = withoutThread([thread("a")], "a", () => thread("fresh"));
    expect(left.map((t) => t.id)).toEqual(["fresh"]);
    expect(newThread(1700000000000, () => 0.5).id).toMatch(/^chat_1700000000000_[0-9a-z]{6}$/);
  });
});

describe("saving", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const setup = (enabled = true, fail = false) => {
    const writes: string[] = [];
    const errors: string[] = [];
    const storage = {
      length: 0,
      key: () => null,
      getItem: () => null,
      setItem: (_k: string, v: string) => {
        if (fail) throw new Error("QuotaExceededError");
        writes.push(v);
      },
    };
    const saver = new HistorySaver("k", () => storage, { setTimeout, clearTimeout: (h) => clearTimeout(h as number) }, (e) => errors.push(e), enabled, null);
    return { saver, writes, errors };
  };

  it("writes once 600 ms after the last change and only when the text changed", () => {
    const { saver, writes } = setup();
    saver.schedule([thread("a")]);
    vi.advanceTimersByTime(400);
    saver.schedule([thread("b")]);
    vi.advanceTimersByTime(599);
    expect(writes).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(writes).toEqual([JSON.stringify([thread("b")])]);
    saver.schedule([thread("b")]);
    saver.flush();
    expect(writes).toHaveLength(1);
  });

  it("never writes after a failed read or an empty list, and reports a failed write", () => {
    const off = setup(false);
    off.saver.schedule([thread("a")]);
    off.saver.flush();
    expect(off.writes).toEqual([]);
    const failing = setup(true, true);
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    failing.saver.schedule([thread("a")]);
    failing.saver.flush();
    expect(failing.errors).toEqual([HISTORY_TEXTS.writeFailed]);
    const empty = setup();
    empty.saver.schedule([]);
    empty.saver.flush();
    expect(empty.writes).toEqual([]);
  });
});

describe("bounded storage", () => {
  const answer = (size: number): ChatMessage => ({
    id: "a1",
    createdAt: "2024-01-01T00:00:00.000Z",
    role: "assistant",
    content: [{ type: "tool-call", toolCallId: "c1", toolName: "run_sql", args: {}, argsText: "{}", result: { rows: "r".repeat(size) } }],
    metadata: {
      custom: {
        agentTrace: [
          { type: "model", content: "calling" },
          { type: "function", functionName: "run_sql", args: {}, result: { rows: "r".repeat(size) } },
        ],
      },
    },
  });
  const at = (i: number) => `2024-01-0${i}T00:00:00.000Z`;

  it("stores a tool's answer once, in its tool-call part", () => {
    const stored = storedMessage(answer(1000));
    expect(JSON.stringify(stored).match(/r{1000}/g)).toHaveLength(1);
    expect(stored.metadata?.custom.agentTrace).toEqual([
      { type: "model", content: "calling" },
      { type: "function", functionName: "run_sql", args: {} },
    ]);
  });

  // An Agent answer as the service loop records it: the text, the model step's raw JSON and its
  // parsed decision all hold the same answer.
  const final = (i: number, text: string): ChatMessage => {
    const decision = { type: "final", content: text, functionName: "none", args: { domain: "", query: "" }, toolSuggestions: [] };
    return {
      id: `a${i}`,
      createdAt: at(i),
      role: "assistant",
      content: [{ type: "text", text }],
      status: { type: "complete", reason: "stop" },
      metadata: { custom: { requestedModel: "m", agentTrace: [{ type: "model", content: JSON.stringify(decision), parsed: [decision] }] } },
    };
  };

  it("stores an answer once, with the trace's decision kept without it", () => {
    const answerText = `${"x".repeat(5_000)} the answer`;
    const stored = storedMessage(final(1, answerText));
    expect(JSON.stringify(stored).split("the answer").length - 1).toBe(1);
    expect(stored.metadata?.custom.agentTrace).toEqual([
      { type: "model", parsed: [{ type: "final", functionName: "none", args: { domain: "", query: "" }, toolSuggestions: [] }] },
    ]);
    // A plain-text answer's step loses only the copy; a step of calls keeps its text.
    const plain: ChatMessage = { ...final(2, "plain"), metadata: { custom: { agentTrace: [{ type: "model", content: "plain" }, { type: "model", content: "[{\"name\":\"f\"}]" }] } } };
    expect(storedMessage(plain).metadata?.custom.agentTrace).toEqual([{ type: "model" }, { type: "model", content: "[{\"name\":\"f\"}]" }]);
  });

  it("cuts a newest chat larger than the bound to its latest messages, with a mark in front", () => {
    // Five 300 KB answers in one chat, as a day of work may give.
    const messages = [1, 2, 3, 4, 5].flatMap((i) => [say(`question ${i}`), storedMessage(final(i, `${i}`.repeat(300_000)))]);
    const big = thread("big", { updatedAt: at(9), messages });
    const all = boundedThreads([big, thread("old")], 1_000_000);
    const kept = all[0];
    expect(JSON.stringify(all).length).toBeLessThanOrEqual(1_000_000);
    expect(kept!.messages[0]).toMatchObject({ role: "system", content: [{ type: "text", text: HISTORY_TEXTS.trimmed }] });
    expect(kept!.messages.slice(1)).toEqual(messages.slice(-kept!.messages.length + 1));
    expect(kept!.messages.at(-1)!.id).toBe("a5");
    // Cut again later, it keeps one mark.
    const again = boundedThreads([{ ...kept!, messages: [...kept!.messages, say("more")] }], 700_000)[0]!;
    expect(again.messages.filter((m) => m.role === "system")).toHaveLength(1);
    expect(again.messages.at(-1)!.content).toEqual([{ type: "text", text: "more" }]);
  });

  it("tells which chats it left out, so they leave the list at once", () => {
    const storage = new QuotaStorage(100_000);
    const dropped: string[][] = [];
    const timers = { setTimeout: () => 0, clearTimeout: () => undefined };
    const bound = { prefix: "chat:", limit: 6_000 };
    const saver = new HistorySaver("chat:db1", () => storage, timers, () => undefined, true, null, bound, (ids) => dropped.push(ids));
    const list = [3, 2, 1].map((i) => thread(`t${i}`, { updatedAt: at(i), messages: [say("q".repeat(2_500))] }));
    saver.schedule(list);
    saver.flush();
    expect(parseHistory(storage.getItem("chat:db1")).map((t) => t.id)).toEqual(["t3", "t2"]);
    expect(dropped).toEqual([["t1"]]);
  });

  it("drops the oldest chats first and always keeps the newest", () => {
    const list = [3, 2, 1].map((i) => thread(`t${i}`, { updatedAt: at(i), messages: [storedMessage(answer(400))] }));
    const one = JSON.stringify(list[0]).length;
    expect(boundedThreads(list, 2 * one + 3).map((t) => t.id)).toEqual(["t3", "t2"]);
    expect(boundedThreads(list, 10).map((t) => t.id)).toEqual(["t3"]);
    expect(boundedThreads(list, Infinity)).toBe(list);
  });

  it("keeps the chats of all databases within the shared limit, so the drafts' record still fits", () => {
    vi.useFakeTimers();
    try {
      const storage = new QuotaStorage(30_000);
      storage.setItem("corvelleworks.sql.workspace.v1", "d".repeat(8_000));
      storage.setItem("corvelleworks.sql.chat.v1:other", "o".repeat(6_000));
      const errors: string[] = [];
      const timers = { setTimeout, clearTimeout: (h: unknown) => clearTimeout(h as number) };
      const bound = { prefix: "corvelleworks.sql.chat.v1:", limit: 15_000 };
      const saver = new HistorySaver("corvelleworks.sql.chat.v1:db1", () => storage, timers, (e) => errors.push(e), true, null, bound);
      const list = [5, 4, 3, 2, 1].map((i) => thread(`t${i}`, { updatedAt: at(i), messages: [storedMessage(answer(2_000))] }));
      saver.schedule(list);
      saver.flush();
      const kept = parseHistory(storage.getItem("corvelleworks.sql.chat.v1:db1"));
      // About 2,300 characters a chat: three fit beside the other database's 6,000.
      expect(kept.map((t) => t.id)).toEqual(["t5", "t4", "t3"]);
      expect(storage.used() - storage.getItem("corvelleworks.sql.workspace.v1")!.length).toBeLessThanOrEqual(15_000 + 40);
      expect(errors).toEqual([""]);
      // The record can still grow into what the chats left.
      expect(() => storage.setItem("corvelleworks.sql.workspace.v1", "d".repeat(14_000))).not.toThrow();
    } finally {
      vi.useRealTimers();
    }
  });
});
