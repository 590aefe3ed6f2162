import { afterEach, describe, expect, it, vi } from "vitest";
import {
  createTab,
  engineLabel,
  errorText,
  invokeCommand,
  isDatabase,
  NATIVE_REQUIRED_MESSAGE,
  parseRecoveryRecord,
  quoteQualifiedName,
  sqlClient,
} from "./client";

const INVALID = "Saved SQL workspace is invalid.";
const KEPT = "Saved SQL workspace is invalid. Your saved data has not been overwritten.";

const tab = (extra: Record<string, unknown> = {}) => ({ id: "t1", title: "Query 1", source: "", query: "select 1", ...extra });
const entry = (extra: Record<string, unknown> = {}) => ({ source: "s", query: "q", at: 1, outcome: "success", ...extra });
const record = (extra: Record<string, unknown> = {}) =>
  JSON.stringify({ tabs: [tab()], activeTab: "t1", sources: ["s"], history: [entry()], ...extra });

describe("parseRecoveryRecord", () => {
  it.each([
    ["no record", null],
    ["an empty text", ""],
  ])("yields null for %s", (_name, text) => {
    expect(parseRecoveryRecord(text)).toBeNull();
  });

  it.each([
    ["the JSON null", "null", INVALID],
    ["a number", "3", INVALID],
    ["a text", '"x"', INVALID],
    ["a list", "[]", KEPT],
    ["an empty object", "{}", KEPT],
    ["101 tabs", record({ tabs: Array.from({ length: 101 }, (_, i) => tab({ id: `t${i}` })) }), KEPT],
    ["a null tab", record({ tabs: [null] }), KEPT],
    ["a tab without a query", record({ tabs: [{ id: "a", title: "b", source: "" }] }), KEPT],
    ["a tab kind of null", record({ tabs: [tab({ kind: null })] }), KEPT],
    ["an unknown tab kind", record({ tabs: [tab({ kind: "chart" })] }), KEPT],
    ["a numeric activeTab", record({ activeTab: 1 }), KEPT],
    ["a source that is not a text", record({ sources: [1] }), KEPT],
    ["history as an object", record({ history: {} }), KEPT],
    ["an `at` written as text", record({ history: [entry({ at: "1" })] }), KEPT],
    ["an outcome of ok", record({ history: [entry({ outcome: "ok" })] }), KEPT],
    ["a null history entry", record({ history: [null] }), KEPT],
  ])("refuses %s", (_name, text, message) => {
    expect(() => parseRecoveryRecord(text)).toThrow(new Error(message));
  });

  it("passes the JSON parser's own message on", () => {
    let parserMessage = "";
    try {
      JSON.parse("{");
    } catch (e) {
      parserMessage = (e as Error).message;
    }
    expect(() => parseRecoveryRecord("{")).toThrow(parserMessage);
  });

  it("accepts 100 tabs, both kinds, an unknown active tab, and keeps extra tab members", () => {
    const tabs = Array.from({ length: 100 }, (_, i) => tab({ id: `t${i}` }));
    tabs[0] = tab({ id: "t0", kind: "csv", pinned: true });
    tabs[1] = tab({ id: "t1", kind: "mcp" });
    const parsed = parseRecoveryRecord(record({ tabs, activeTab: "gone", extra: 1 }));
    expect(parsed?.tabs).toHaveLength(100);
    expect(parsed?.tabs[0]).toEqual({ id: "t0", title: "Query 1", source: "", query: "select 1", kind: "csv", pinned: true });
    expect(parsed?.activeTab).toBe("gone");
    expect(Object.keys(parsed ?? {})).toEqual(["tabs", "activeTab", "sources", "history"]);
  });

  it("cuts a longer history to its first 100 entries", () => {
    const history = Array.from({ length: 150 }, (_, i) => entry({ at: i, outcome: i % 2 ? "error" : "success" }));
    const parsed = parseRecoveryRecord(record({ history }));
    expect(parsed?.history).toHaveLength(100);
    expect(parsed?.history[99]?.at).toBe(99);
  });
});

describe("shared rules", () => {
  it.each([
    [{ name: 'a"b' }, "sqlite", '"a""b"'],
    [{ name: "orders", namespace: "shop" }, "mysql", "`shop`.`orders`"],
    [{ name: "we`ird" }, "mysql", "`we``ird`"],
    [{ name: "t", namespace: "public" }, "postgres", '"public"."t"'],
  ])("quoteQualifiedName(%j, %s) is %s", (object, kind, quoted) => {
    expect(quoteQualifiedName(object, kind)).toBe(quoted);
  });

  it("labels engines and recognises databases", () => {
    expect([undefined, "csv", "sqlite", "postgres", "mysql"].map((k) => engineLabel(k))).toEqual([
      "SQLite",
      "SQLite",
      "SQLite",
      "PostgreSQL",
      "MySQL",
    ]);
    expect(["sqlite", "postgres", "mysql", "csv", "sql"].map((kind) => isDatabase({ kind }))).toEqual([
      true,
      true,
      true,
      false,
      false,
    ]);
    expect(isDatabase(undefined)).toBe(false);
  });

  it("writes a kind only when one is given", () => {
    expect(Object.keys(createTab())).toEqual(["id", "title", "source", "query"]);
    expect(createTab("s", "q", "T", "csv")).toMatchObject({ title: "T", source: "s", query: "q", kind: "csv" });
    expect(createTab().id).not.toBe(createTab().id);
  });

  it("shows an error object's message and a plain text unchanged", () => {
    expect(errorText(new Error("boom"))).toBe("boom");
    expect(errorText("This database is busy.")).toBe("This database is busy.");
    expect(errorText(42)).toBe("42");
  });
});

describe("command client", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
  });

  it("fails outside the native shell before anything is called", async () => {
    vi.stubGlobal("window", {});
    await expect(sqlClient.bootstrap()).rejects.toThrow(NATIVE_REQUIRED_MESSAGE);
    expect(NATIVE_REQUIRED_MESSAGE).toMatch(/^Native file access requires Corvelle Works SQL\. Launch it with /);
  });

  it("sends the argument objects the back end expects, and none for argument-less commands", async () => {
    const invoke = vi.fn(async () => null);
    vi.stubGlobal("window", { __CVW_NATIVE__: { invoke } });
    await sqlClient.open();
    await sqlClient.run("db", "select 1");
    await sqlClient.bootstrap();
    await sqlClient.connect({ name: "p" } as never, "pw");
    await invokeCommand("sql_quit");
    expect(invoke.mock.calls).toEqual([
      ["sql_open", { create: false, kind: null }],
      ["sql_execute", { id: "db", sql: "select 1", offset: 0 }],
      ["sql_bootstrap"],
      ["sql_connect", { request: { profile: { name: "p" }, password: "pw" } }],
      ["sql_quit"],
    ]);
  });

  it("passes the back end's sentence on unchanged", async () => {
    const sentence = "This source is not open. Open it again from Explorer.";
    vi.stubGlobal("window", { __CVW_NATIVE__: { invoke: () => Promise.reject(sentence) } });
    const failure = await sqlClient.schema("x").catch((e: unknown) => e);
    expect(failure).toBe(sentence);
    expect(errorText(failure)).toBe(sentence);
  });
});
