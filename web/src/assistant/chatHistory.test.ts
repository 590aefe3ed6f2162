import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ChatMessage } from "./chatMessages";
import {
  deriveTitle,
  HISTORY_TEXTS,
  HistorySaver,
  newThread,
  parseHistory,
  renamed,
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
