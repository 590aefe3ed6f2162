import { describe, expect, it, vi, type Mock } from "vitest";
import { HISTORY_QUERY_LIMIT, RECOVERY_KEY, type SqlClient } from "../lib/client";
import { QuotaStorage } from "../lib/testStorage";
import type { ExecuteResult, SchemaObject, SourceRecord } from "../lib/types";
import { MESSAGES, WorkspaceStore, type StorageLike } from "./workspace";

const BUSY_DB = "This database is busy. Cancel or wait for the current operation.";

const source = (id: string, kind = "sqlite", extra: Partial<SourceRecord> = {}): SourceRecord => ({
  id,
  name: `${id}.${kind}`,
  path: `/data/${id}`,
  kind,
  writable: false,
  mcpSchema: false,
  mcpRows: false,
  session: "s1",
  revision: 0,
  ...extra,
});

const result = (extra: Partial<ExecuteResult> = {}): ExecuteResult => ({
  sets: [{ sql: "select 1", columns: ["1"], rows: [[{ kind: "integer", value: "1" }]], truncated: false, truncatedCells: false, affected: 0, readonly: true }],
  elapsedMs: 3,
  autocommit: true,
  revision: 1,
  ...extra,
});

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

class MemoryStorage extends QuotaStorage implements StorageLike {
  record() {
    return JSON.parse(this.items.get(RECOVERY_KEY) ?? "null");
  }
}

type FakeClient = { [K in keyof SqlClient]: Mock<SqlClient[K]> } & {
  locked: <T>(id: string, work: () => Promise<T>) => Promise<T>;
};

// A back end that try-locks each source the way the real one does, so overlapping calls on one
// database fail with its busy sentence.
function fakeClient(overrides: Partial<SqlClient> = {}): FakeClient {
  const held = new Set<string>();
  const locked = <T>(id: string, work: () => Promise<T>): Promise<T> => {
    if (held.has(id)) return Promise.reject(BUSY_DB);
    held.add(id);
    return work().finally(() => held.delete(id));
  };
  const client = {
    bootstrap: vi.fn(async () => ({ recent: [], sources: [], profiles: [], transactions: [] as string[] })),
    open: vi.fn(async () => null),
    reopen: vi.fn(async (id: string) => source(id)),
    connect: vi.fn(),
    connectionFile: vi.fn(),
    analysis: vi.fn(),
    close: vi.fn(async () => undefined),
    cancel: vi.fn(async () => undefined),
    cancelExternal: vi.fn(async () => undefined),
    writable: vi.fn(),
    grant: vi.fn(),
    schema: vi.fn((id: string) => locked(id, async () => [] as SchemaObject[])),
    run: vi.fn((id: string) => locked(id, async () => result())),
    readonly: vi.fn(async () => result()),
    preview: vi.fn(),
    importCsv: vi.fn(),
    saveCsv: vi.fn(),
    readQuery: vi.fn(async () => "select 42;"),
    saveQuery: vi.fn(async () => null),
    export: vi.fn(),
    locked,
    ...overrides,
  };
  return client as unknown as FakeClient;
}

async function makeStore(options: { client?: ReturnType<typeof fakeClient>; storage?: MemoryStorage; record?: unknown } = {}) {
  const client = options.client ?? fakeClient();
  const storage = options.storage ?? new MemoryStorage();
  if (options.record !== undefined) {
    storage.items.set(RECOVERY_KEY, typeof options.record === "string" ? options.record : JSON.stringify(options.record));
  }
  const invoke = vi.fn(async () => undefined);
  const track = vi.fn();
  let clock = 1000;
  const store = new WorkspaceStore({ client, invoke: invoke as never, storage: () => storage, track, now: () => clock++ });
  await store.restoreWorkspace();
  return { store, client, storage, track, invoke };
}

// A store with one open SQLite database and an active tab bound to it.
async function withDatabase(id = "db1", client = fakeClient()) {
  const made = await makeStore({ client });
  made.store.addSource(source(id));
  made.store.addTab(id, "select 1");
  return made;
}

const flush = () => new Promise((done) => setTimeout(done, 0));

describe("one operation at a time", () => {
  it("refuses a second operation and the assistant's run while one runs", async () => {
    const { store } = await withDatabase();
    const gate = deferred<void>();
    const first = store.action("Opening file", () => gate.promise.then(() => "done"));
    expect(store.getSnapshot().busy).toEqual({ label: "Opening file", source: "" });

    const second = vi.fn(async () => "second");
    await expect(store.action("Closing source", second)).resolves.toBeUndefined();
    expect(second).not.toHaveBeenCalled();
    expect(store.getSnapshot().error).toBe(MESSAGES.busy);
    await expect(store.assistantRun("select 1", false, new AbortController().signal)).rejects.toThrow(MESSAGES.waitAssistant);

    gate.resolve();
    await expect(first).resolves.toBe("done");
    expect(store.getSnapshot().busy).toBeNull();
  });

  it("shows a failed operation's sentence unchanged and clears the busy state", async () => {
    const { store } = await withDatabase();
    await store.action("Saving SQL file", () => Promise.reject("Disk full."));
    expect(store.getSnapshot()).toMatchObject({ error: "Disk full.", busy: null });
  });

  it("refuses to run without an open database and keeps the notice", async () => {
    const { store, client } = await makeStore();
    store.setNotice("kept");
    store.addTab("gone", "select 1");
    await store.run();
    expect(client.run).not.toHaveBeenCalled();
    expect(store.getSnapshot()).toMatchObject({ error: MESSAGES.chooseDatabase, notice: "kept" });
  });
});

describe("runs and history", () => {
  it("labels result pages, stores the result and keeps the newest 100 entries", async () => {
    const { store, client } = await withDatabase();
    for (let i = 0; i < 101; i++) await store.run(`select ${i}`);
    const { history } = store.getSnapshot();
    expect(history).toHaveLength(100);
    expect(history[0]).toMatchObject({ query: "select 100", outcome: "success", source: "db1" });
    expect(history[99]?.query).toBe("select 1");

    const labels: string[] = [];
    store.subscribe(() => {
      const busy = store.getSnapshot().busy;
      if (busy) labels.push(busy.label);
    });
    await store.run("select * from t", 200);
    expect(labels[0]).toBe("Loading result page");
    expect(client.run).toHaveBeenLastCalledWith("db1", "select * from t", 200);
    expect(store.getSnapshot().display).toMatchObject({ query: "select * from t", offset: 200, source: "db1" });
    expect(store.getSnapshot().history[0]?.query).toBe("select * from t");
  });

  it.each([
    ["an open transaction", "cannot commit Transaction: open; review and commit/rollback.", false, true],
    ["no transaction", "no such table: t Transaction: none.", true, false],
    ["no marker", "no such table: t", true, true],
  ])("reads %s from a run error", async (_name, sentence, before, after) => {
    const client = fakeClient();
    const { store } = await withDatabase("db1", client);
    client.run.mockResolvedValueOnce(result({ autocommit: !before, revision: 5 }));
    await store.run("begin");
    expect(store.getSnapshot().transactions.db1).toBe(before);

    client.run.mockRejectedValueOnce(sentence);
    await store.run("select * from t");
    const state = store.getSnapshot();
    expect(state.transactions.db1).toBe(after);
    expect(state.error).toBe(sentence);
    expect(state.history[0]).toMatchObject({ outcome: "error", query: "select * from t" });
    expect(state.display).toBeUndefined();
    expect(state.sources[0]?.revision).toBe(6);
  });

  it.each([
    { name: "its result", answer: () => Promise.resolve(result({ revision: 0 })), shown: { error: "", display: true } },
    { name: "its failure", answer: () => Promise.reject("no such table: t"), shown: { error: "no such table: t", display: false } },
  ])("shows a run's answer with $name, its history entry and the end of busy in one update", async ({ answer, shown }) => {
    const { store, client } = await withDatabase();
    await flush();
    const reply = deferred<void>();
    client.run.mockImplementationOnce(() => reply.promise.then(answer));
    // The failed run's schema reload is due; its answer is not part of the run's update.
    client.schema.mockImplementation(() => new Promise(() => undefined));
    const seen: Array<{ busy: boolean; error: string; display: boolean; history: number }> = [];
    store.subscribe(() => {
      const s = store.getSnapshot();
      seen.push({ busy: !!s.busy, error: s.error, display: !!s.display, history: s.history.length });
    });
    const running = store.run("select * from t");
    await flush();
    expect(seen).toEqual([{ busy: true, error: "", display: false, history: 0 }]);
    reply.resolve();
    await running;
    await flush();
    expect(seen.slice(1)).toEqual([{ busy: false, ...shown, history: 1 }]);
  });

  it("drops a remote source whose connection closed, keeping the tab and its binding", async () => {
    const client = fakeClient();
    const { store } = await withDatabase("remote:abc", client);
    client.run.mockRejectedValueOnce("server closed the connection. Connection closed. Transaction: none");
    await store.run();
    const state = store.getSnapshot();
    expect(state.sources).toEqual([]);
    expect(state.tab).toMatchObject({ source: "remote:abc", query: "select 1" });
    expect(state.database).toBeUndefined();
  });

  it("editing a tab removes its result; an oversized draft is refused", async () => {
    const { store } = await withDatabase();
    await store.run();
    const id = store.getSnapshot().activeTab;
    expect(store.getSnapshot().display).toBeDefined();
    store.updateQuery(id, "select 2");
    expect(store.getSnapshot().display).toBeUndefined();
    expect(store.updateQuery(id, "x".repeat(1_000_001))).toBe(false);
    expect(store.getSnapshot()).toMatchObject({ error: MESSAGES.draftLimit });
    expect(store.getSnapshot().tab?.query).toBe("select 2");
  });
});

describe("tabs", () => {
  it("numbers untitled tabs and stops at 100, also for AI-application results", async () => {
    const { store } = await makeStore();
    store.addTab("", "", "Named");
    expect(store.addTab().title).toBe("Query 2");
    for (let i = 0; i < 98; i++) store.addTab();
    expect(() => store.addTab()).toThrow(MESSAGES.tabLimit);
    expect(() => store.receiveExternal("db1", "select 1", result())).toThrow(MESSAGES.tabLimit);
  });

  it("reuses the one MCP activity tab without stealing focus", async () => {
    const { store } = await makeStore();
    const mine = store.addTab();
    store.receiveExternal("db1", "select 1", result());
    store.receiveExternal("db2", "select 2", result());
    const state = store.getSnapshot();
    const mcp = state.tabs.filter((t) => t.kind === "mcp");
    expect(mcp).toEqual([expect.objectContaining({ title: "MCP activity", source: "db2", query: "select 2" })]);
    expect(state.activeTab).toBe(mine.id);
    expect(state.results[mcp[0]!.id]?.query).toBe("select 2");
  });

  it("takes opened sources in by kind", async () => {
    const client = fakeClient();
    const { store } = await makeStore({ client });
    store.addTab();
    client.open.mockResolvedValueOnce(source("db1"));
    await store.open(false, "sqlite");
    expect(store.getSnapshot().tabs).toEqual([expect.objectContaining({ title: "Query 1", source: "db1" })]);

    client.open.mockResolvedValueOnce(source("people", "csv"));
    await store.open(false, "csv");
    expect(store.getSnapshot().tab).toMatchObject({ kind: "csv", title: "people.csv", source: "people" });

    client.open.mockResolvedValueOnce(source("script", "sql"));
    await store.open(false, "sql");
    expect(store.getSnapshot().tab).toMatchObject({ title: "script.sql", query: "select 42;", source: "db1" });

    await store.closeSource("people");
    expect(store.getSnapshot().tabs.some((t) => t.kind === "csv")).toBe(false);
    expect(store.getSnapshot().sources.map((s) => s.id)).toEqual(["db1", "script"]);
  });

  it("reports dropped files that could not be opened", async () => {
    const client = fakeClient({ readQuery: vi.fn(async () => Promise.reject("SQL files must be no larger than 1 MB.")) });
    const { store } = await makeStore({ client });
    await store.acceptDropped({ sources: [source("db1"), source("big", "sql")], errors: ["Not a database: /x"] });
    expect(store.getSnapshot().error).toBe(
      "Some dropped files could not be opened. Not a database: /x SQL files must be no larger than 1 MB.",
    );
    expect(store.getSnapshot().sources.map((s) => s.id)).toEqual(["db1", "big"]);
  });
});

describe("schema loading", () => {
  it("never makes the user's run fail against the back end's try-lock", async () => {
    const client = fakeClient();
    const listing = deferred<SchemaObject[]>();
    client.schema.mockImplementationOnce((id: string) => client.locked(id, () => listing.promise));
    const { store } = await withDatabase("db1", client);
    expect(client.schema).toHaveBeenCalledTimes(1);

    // The user presses Run while the listing is still in flight.
    const run = store.run();
    await flush();
    listing.resolve([{ name: "stale" } as SchemaObject]);
    await run;
    const state = store.getSnapshot();
    expect(state.error).toBe("");
    expect(state.history[0]?.outcome).toBe("success");
    // The listing that started before the run is outdated and dropped; a fresh one follows it.
    await flush();
    expect(client.schema).toHaveBeenCalledTimes(2);
    expect(state.schema.some((o) => o.name === "stale")).toBe(false);
  });

  it("ignores a closed-connection answer from an earlier session", async () => {
    const client = fakeClient();
    const old = deferred<SchemaObject[]>();
    client.schema.mockImplementationOnce(() => old.promise);
    const { store } = await makeStore({ client });
    store.addSource(source("remote:x", "postgres", { session: "first" }));
    store.addSource(source("remote:x", "postgres", { session: "second", revision: 1 }));
    old.reject("Connection closed.");
    await flush();
    expect(store.getSnapshot().sources).toEqual([expect.objectContaining({ session: "second" })]);
  });

  it.each([
    { name: "a read-only run that changed nothing", answer: () => Promise.resolve(result({ revision: 0 })) },
    { name: "a run that raised the revision", answer: () => Promise.resolve(result({ revision: 1 })) },
    { name: "a failed run", answer: () => Promise.reject("near \"x\": syntax error") },
  ])("reads the listing once after $name, and notifies the page only when it differs", async ({ answer }) => {
    const client = fakeClient();
    const { store } = await withDatabase("db1", client);
    await flush();
    const calls = client.schema.mock.calls.length;
    client.run.mockImplementationOnce(answer);
    await store.run("select 1").catch(() => undefined);
    await flush();
    expect(client.schema.mock.calls.length - calls).toBe(1);

    // The same run notifies the page once more when the listing it reads differs, not otherwise.
    const notifications = async () => {
      let notified = 0;
      const stop = store.subscribe(() => notified++);
      client.run.mockImplementationOnce(answer);
      await store.run("select 1").catch(() => undefined);
      await flush();
      stop();
      return notified;
    };
    const unchanged = await notifications();
    client.schema.mockResolvedValueOnce([{ name: "t" } as SchemaObject]);
    const changed = await notifications();
    expect(store.getSnapshot().schema).toEqual([{ name: "t" }]);
    expect(changed).toBe(unchanged + 1);
  });

  it("reads a listing that was due while an operation ran when it ends", async () => {
    const client = fakeClient();
    client.schema.mockRejectedValueOnce(BUSY_DB);
    const { store } = await withDatabase("db1", client);
    await flush();
    expect(store.getSnapshot().error).toBe(BUSY_DB);
    // A failed listing is tried again at the end of the next operation, not at every change.
    store.setNotice("n");
    expect(client.schema).toHaveBeenCalledTimes(1);
    await store.action("Closing source", async () => undefined);
    expect(client.schema).toHaveBeenCalledTimes(2);

    // A database opened by an operation is listed once it ends, even with its revision at 0.
    const gate = deferred<void>();
    const opening = store.action("Opening file", async () => {
      store.addSource(source("db2"));
      await gate.promise;
    });
    await flush();
    expect(client.schema).toHaveBeenCalledTimes(2);
    gate.resolve();
    await opening;
    expect(client.schema).toHaveBeenLastCalledWith("db2");
  });

  it("does not read a remote schema inside an open transaction", async () => {
    const client = fakeClient();
    const { store } = await withDatabase("remote:y", client);
    client.run.mockResolvedValueOnce(result({ autocommit: false, revision: 2 }));
    const calls = client.schema.mock.calls.length;
    await store.run("BEGIN");
    await flush();
    expect(client.schema.mock.calls.length).toBe(calls);
  });
});

describe("restore and recovery record", () => {
  const stored = {
    tabs: [
      { id: "a", title: "Query 1", source: "local1", query: "select 1", extra: true },
      { id: "b", title: "Remote", source: "remote:r", query: "select 2" },
    ],
    activeTab: "missing",
    sources: ["remote:r", "local1", "gone"],
    history: [{ source: "local1", query: "select 1", at: 5, outcome: "success" }],
  };

  it("reopens local files only, keeps drafts and reports what failed", async () => {
    const client = fakeClient({
      reopen: vi.fn(async (id: string) =>
        id === "gone" ? Promise.reject("This file is no longer in recent files. Use Open file to locate it.") : source(id),
      ),
    });
    const { store, storage } = await makeStore({ client, record: stored });
    const state = store.getSnapshot();
    expect(client.reopen.mock.calls.map((c: unknown[]) => c[0])).toEqual(["local1", "gone"]);
    expect(state).toMatchObject({ ready: true, activeTab: "a", selected: "local1", notice: MESSAGES.restored });
    expect(state.error).toBe(
      "Some files could not be reopened. Their query drafts are preserved. This file is no longer in recent files. Use Open file to locate it.",
    );
    expect(storage.record()).toEqual({ ...stored, activeTab: "a", sources: ["local1"] });
  });

  it("after a reload takes the sources, write access and open transactions the back end still holds", async () => {
    const written = source("local1", "sqlite", { writable: true, revision: 4 });
    const other = source("other", "sqlite", { writable: true });
    const client = fakeClient({
      bootstrap: vi.fn(async () => ({
        recent: [],
        sources: [written, source("remote:r", "postgres"), other],
        profiles: [],
        transactions: ["local1", "other", "closed-since"],
      })),
    });
    const { store } = await makeStore({ client, record: stored });
    const state = store.getSnapshot();
    expect(client.reopen).not.toHaveBeenCalledWith("local1");
    expect(state.sources.find((s) => s.id === "local1")).toEqual(written);
    expect(state.transactions).toEqual({ local1: true, other: true });
    // Nothing was reopened read-only, so the restore notice would not be true.
    expect(state.notice).toBe("");
    // The database without a tab gets one, where Commit and Rollback are offered.
    expect(state.tabs.map((t) => [t.source, t.title])).toEqual([
      ["local1", "Query 1"],
      ["remote:r", "Remote"],
      ["other", "Query 3"],
    ]);
    expect(state.activeTab).toBe("a");

    // The first run's answer then decides as ever.
    client.run.mockImplementationOnce(async () => result({ autocommit: true, revision: 5 }));
    await store.run("COMMIT");
    expect(store.getSnapshot().transactions).toEqual({ local1: false, other: true });
  });

  it("writes the record on every change, and reports a storage failure until a write succeeds", async () => {
    const { store, storage } = await makeStore();
    const tab = store.addTab();
    const writes = storage.writes;
    store.updateQuery(tab.id, "s");
    store.updateQuery(tab.id, "se");
    expect(storage.writes).toBe(writes + 2);
    expect(storage.record().tabs[0].query).toBe("se");

    storage.fail = "QuotaExceededError";
    store.updateQuery(tab.id, "sel");
    expect(store.getSnapshot().storageError).toBe(
      "Local draft recovery could not be saved: QuotaExceededError Save important queries to SQL files.",
    );
    storage.fail = null;
    store.updateQuery(tab.id, "sele");
    expect(store.getSnapshot().storageError).toBe("");
    // Results, notices and errors are not part of the record.
    const before = storage.writes;
    store.setNotice("n");
    store.setError("e");
    expect(storage.writes).toBe(before);
  });

  it("never overwrites an unreadable record until the user replaces it", async () => {
    const { store, storage } = await makeStore({ record: "{broken" });
    expect(store.getSnapshot().storageError).toMatch(
      /^Draft recovery failed: .+ Save queries to SQL files before quitting\. The original recovery record is untouched\.$/,
    );
    store.addTab();
    expect(storage.items.get(RECOVERY_KEY)).toBe("{broken");

    store.replaceRecovery();
    expect(store.getSnapshot().storageError).toBe("");
    store.addTab();
    expect(storage.record().tabs).toHaveLength(2);
  });

  it("starts empty without writing when the bootstrap fails", async () => {
    const client = fakeClient({ bootstrap: vi.fn(async () => Promise.reject("A connection is busy.")) });
    const { store, storage } = await makeStore({ client, record: stored });
    expect(store.getSnapshot()).toMatchObject({ ready: true, error: "A connection is busy.", tabs: [] });
    store.addTab();
    expect(JSON.parse(storage.items.get(RECOVERY_KEY)!)).toEqual(stored);
  });

  it("reports a replacement that still fails", async () => {
    const storage = new MemoryStorage();
    const { store } = await makeStore({ storage, record: "[]" });
    storage.fail = "denied";
    store.replaceRecovery();
    expect(store.getSnapshot().storageError).toBe(
      "Draft recovery still cannot be saved: denied Save SQL files before quitting without recovery.",
    );
  });
});

describe("bounded storage", () => {
  it("keeps a long entry's SQL cut and marked, also from an older record, and clears the history", async () => {
    const long = "select 1;\n".repeat(1000);
    const old = { tabs: [], activeTab: "", sources: [], history: [{ source: "db1", query: long, at: 1, outcome: "success" }] };
    const storage = new MemoryStorage();
    const { store } = await makeStore({ storage, record: old });
    expect(store.getSnapshot().history[0]).toEqual({ source: "db1", query: long.slice(0, HISTORY_QUERY_LIMIT), at: 1, outcome: "success", cut: true });

    store.addSource(source("db1"));
    store.addTab("db1", long);
    await store.run();
    await store.run("select 2");
    const [short, cut] = store.getSnapshot().history;
    expect(short).toEqual({ source: "db1", query: "select 2", at: expect.any(Number), outcome: "success" });
    expect(cut).toMatchObject({ query: long.slice(0, HISTORY_QUERY_LIMIT), cut: true });
    expect(storage.record().history[1].cut).toBe(true);

    store.clearHistory();
    expect(store.getSnapshot().history).toEqual([]);
    expect(storage.record().history).toEqual([]);
  });

  it("runs a 0.93 MB script six times without filling a browser-sized storage", async () => {
    const storage = new MemoryStorage(2_500_000);
    const { store } = await makeStore({ storage });
    store.addSource(source("db1"));
    store.addTab("db1", "x".repeat(930_000));
    for (let i = 0; i < 6; i++) await store.run();
    expect(store.getSnapshot().history).toHaveLength(6);
    expect(store.getSnapshot().storageError).toBe("");
    expect(store.recoveryProtected).toBe(true);
  });

  it("says what fills a full storage and how to free it, and recovers once history is cleared", async () => {
    const storage = new MemoryStorage(60_000);
    storage.items.set("corvelleworks.sql.chat.v1:db1", "c".repeat(25_000));
    const { store } = await makeStore({ storage });
    store.addSource(source("db1"));
    store.addTab("db1", "select 1");
    for (let i = 0; i < 9 && store.recoveryProtected; i++) await store.run(`${i}`.repeat(10_000));
    const error = store.getSnapshot().storageError;
    expect(error).toMatch(
      /^Local draft recovery could not be saved: The quota has been exceeded\. Save important queries to SQL files\. Local storage is full \(query history \d+ KB, Ask AI chats 25 KB, query drafts 1 KB\)\. To free it, use Clear history in Query history, delete old Ask AI chats, or save large drafts to SQL files and close their tabs\.$/,
    );
    store.clearHistory();
    expect(store.getSnapshot().storageError).toBe("");
    expect(storage.record().history).toEqual([]);
  });
});

describe("assistant edits", () => {
  it("refuses an edit of a changed query and an unsafe undo", async () => {
    const { store } = await makeStore();
    const tab = store.addTab("", "a");
    expect(() => store.aiEdit(tab.id, "b", "stale")).toThrow(MESSAGES.queryChanged);
    store.aiEdit(tab.id, "b", "a");
    store.updateQuery(tab.id, "c");
    store.undoEdit();
    expect(store.getSnapshot()).toMatchObject({ error: MESSAGES.undoUnsafe, undo: { id: tab.id } });

    const draft = store.aiCreate("select 1");
    store.undoEdit();
    expect(store.getSnapshot().tabs.some((t) => t.id === draft.id)).toBe(false);
    expect(store.getSnapshot().undo).toBeNull();
  });
});
