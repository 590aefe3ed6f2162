// The page's single state holder. Framework-free: React binds to it through subscribe/getSnapshot,
// and its rules are tested without a DOM.
import { CHAT_KEY_PREFIX } from "../assistant/sqlAssistant";
import { trackSqlEvent, type SqlEventName } from "../lib/analytics";
import {
  boundedEntry,
  createTab,
  errorText,
  HISTORY_LIMIT,
  invokeCommand,
  isDatabase,
  parseRecoveryRecord,
  RECOVERY_KEY,
  serializeRecovery,
  sqlClient,
  TAB_LIMIT,
  type HistoryEntry,
  type QueryTab,
  type SqlClient,
  type TabKind,
} from "../lib/client";
import { isQuotaError, sizeOf, sizeText, storedSizes } from "../lib/storageUse";
import type { DroppedFilesPayload, ExecuteResult, Profile, SchemaObject, SourceRecord } from "../lib/types";

export interface TabResult {
  query: string;
  result: ExecuteResult;
  source: string;
  offset: number;
}

export interface BusyState {
  label: string;
  source: string;
}

export interface AiEditUndo {
  id: string;
  before: string | null;
  after: string;
}

export interface WorkspaceState {
  ready: boolean;
  sources: SourceRecord[];
  recent: SourceRecord[];
  profiles: Profile[];
  tabs: QueryTab[];
  activeTab: string;
  selected: string;
  schema: SchemaObject[];
  results: Readonly<Record<string, TabResult>>;
  history: HistoryEntry[];
  transactions: Readonly<Record<string, boolean>>;
  error: string;
  notice: string;
  storageError: string;
  busy: BusyState | null;
  undo: AiEditUndo | null;
}

export interface WorkspaceView extends WorkspaceState {
  source: SourceRecord | undefined;
  tab: QueryTab | undefined;
  database: SourceRecord | undefined;
  schemaSource: SourceRecord | undefined;
  defaultDatabase: SourceRecord | undefined;
  display: TabResult | undefined;
}

export interface StorageLike {
  readonly length: number;
  key(index: number): string | null;
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export interface WorkspaceDeps {
  client: SqlClient;
  invoke: typeof invokeCommand;
  // A getter, because merely touching window.localStorage can throw in a locked-down view.
  storage: () => StorageLike;
  track: (name: SqlEventName, params?: Record<string, string | number | boolean>) => void;
  now: () => number;
}

export const MESSAGES = {
  busy: "Finish or cancel the current operation first.",
  waitAssistant: "Wait for the current operation.",
  chooseDatabase: "Choose an open database for this query.",
  chooseSqlite: "Choose an open SQLite database.",
  chooseOpenDatabase: "Choose an open database.",
  tabLimit: "Close a query tab before opening another (100-tab limit).",
  draftLimit: "Query drafts are limited to 1 MB. Split this script into smaller files.",
  queryChanged: "Query changed. Read the current query before editing.",
  undoUnsafe: "The query changed after the AI edit. Undo is no longer safe.",
  restored:
    "Drafts restored. No SQL was replayed. Local databases reopened read-only; remote databases require Connect database again. MCP grants are off.",
  connected: "Connected read-only. Profile saved locally without a password. Nothing runs until you press Run.",
} as const;

export const QUERY_LIMIT = 1_000_000;
const RECENT_LIMIT = 40;
const PROFILE_LIMIT = 40;

const isRemote = (id: string) => id.startsWith("remote:");

const initialState = (): WorkspaceState => ({
  ready: false,
  sources: [],
  recent: [],
  profiles: [],
  tabs: [],
  activeTab: "",
  selected: "",
  schema: [],
  results: {},
  history: [],
  transactions: {},
  error: "",
  notice: "",
  storageError: "",
  busy: null,
  undo: null,
});

function derive(state: WorkspaceState): WorkspaceView {
  const source = state.sources.find((s) => s.id === state.selected);
  const tab = state.tabs.find((t) => t.id === state.activeTab);
  const tabSource = tab ? state.sources.find((s) => s.id === tab.source) : undefined;
  const database = isDatabase(tabSource) ? tabSource : undefined;
  const schemaSource = isDatabase(source) ? source : database;
  const defaultDatabase = schemaSource ?? state.sources.find((s) => isDatabase(s));
  const display = tab ? state.results[tab.id] : undefined;
  return { ...state, source, tab, database, schemaSource, defaultDatabase, display };
}

function without<T>(map: Readonly<Record<string, T>>, keep: (key: string, value: T) => boolean): Record<string, T> {
  return Object.fromEntries(Object.entries(map).filter(([k, v]) => keep(k, v)));
}

function rowCount(result: ExecuteResult): number {
  return result.sets.reduce((n, set) => n + set.rows.length, 0);
}

export function defaultDeps(): WorkspaceDeps {
  return {
    client: sqlClient,
    invoke: invokeCommand,
    storage: () => window.localStorage,
    track: trackSqlEvent,
    now: () => Date.now(),
  };
}

// The title of a new query tab: the next number among the query tabs.
const nextQueryTitle = (tabs: readonly QueryTab[]) =>
  `Query ${tabs.filter((t) => t.kind === undefined).length + 1}`;

export class WorkspaceStore {
  private state: WorkspaceState = initialState();
  private view: WorkspaceView = derive(this.state);
  private listeners = new Set<() => void>();
  private operationLock = false;
  private recoveryWritable = false;
  private disposed = false;
  private schemaKey = "";
  private schemaSourceId: string | undefined = undefined;
  private schemaLoading: Promise<void> | null = null;
  // Counts started operations: a listing answered after one began may be out of date, and the
  // listing is read again when it ends.
  private operations = 0;
  // Set between a run's answer and the end of its operation, so that the page renders the
  // result, its history entry and the end of busy once.
  private held = false;

  constructor(readonly deps: WorkspaceDeps = defaultDeps()) {}

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): WorkspaceView => this.view;

  dispose(): void {
    this.disposed = true;
    this.listeners.clear();
  }

  private set(update: Partial<WorkspaceState> | ((s: WorkspaceState) => Partial<WorkspaceState>)): void {
    const before = this.state;
    const patch = typeof update === "function" ? update(before) : update;
    this.state = { ...before, ...patch };
    this.view = derive(this.state);
    const s = this.state;
    if (
      s.ready &&
      this.recoveryWritable &&
      (s.tabs !== before.tabs || s.activeTab !== before.activeTab || s.sources !== before.sources || s.history !== before.history)
    ) {
      this.persistRecovery();
    }
    if (s.busy && !before.busy) this.operations++;
    this.maybeLoadSchema(!s.busy && !!before.busy);
    if (this.held) return;
    for (const listener of [...this.listeners]) listener();
  }

  // ---- small actions -------------------------------------------------------------------------

  setError = (text: string) => this.set({ error: text });
  setNotice = (text: string) => this.set({ notice: text });
  setSelected = (id: string) => this.set({ selected: id });
  setActiveTab = (id: string) => this.set({ activeTab: id });
  renameTab = (id: string, title: string) =>
    this.set((s) => ({ tabs: s.tabs.map((t) => (t.id === id ? { ...t, title } : t)) }));

  addSource = (record: SourceRecord): void => {
    this.set((s) => ({
      sources: [...s.sources.filter((r) => r.id !== record.id), record],
      recent: isRemote(record.id)
        ? s.recent
        : [record, ...s.recent.filter((r) => r.id !== record.id)].slice(0, RECENT_LIMIT),
      selected: record.id,
    }));
  };

  addTab = (source = "", query = "", title?: string, kind?: TabKind, activate = true): QueryTab => {
    const { tabs } = this.state;
    if (tabs.length >= TAB_LIMIT) throw new Error(MESSAGES.tabLimit);
    const name = title ?? nextQueryTitle(tabs);
    const tab = createTab(source, query, name, kind);
    this.set((s) => ({
      tabs: [...s.tabs, tab],
      ...(activate ? { activeTab: tab.id, ...(source ? { selected: source } : {}) } : {}),
    }));
    return tab;
  };

  openCsv = (id: string): void => {
    const existing = this.state.tabs.find((t) => t.kind === "csv" && t.source === id);
    if (existing) {
      this.set({ activeTab: existing.id, selected: id });
      return;
    }
    const record = this.state.sources.find((s) => s.id === id);
    this.addTab(id, "", record ? record.name : "CSV", "csv");
    this.set({ selected: id });
  };

  // Returns false when the text is refused; the tab then keeps its text.
  updateQuery = (id: string, text: string): boolean => {
    if (text.length > QUERY_LIMIT) {
      this.set({ error: MESSAGES.draftLimit });
      return false;
    }
    this.set((s) => ({
      tabs: s.tabs.map((t) => (t.id === id ? { ...t, query: text } : t)),
      results: id in s.results ? without(s.results, (k) => k !== id) : s.results,
    }));
    return true;
  };

  closeTab = (id: string): void => {
    this.set((s) => {
      const tabs = s.tabs.filter((t) => t.id !== id);
      return {
        tabs,
        activeTab: s.activeTab === id ? (tabs[0]?.id ?? "") : s.activeTab,
        results: without(s.results, (k) => k !== id),
      };
    });
  };

  bindTab = (source: string): void => {
    const { activeTab } = this.state;
    if (!this.view.tab) {
      this.set({ selected: source });
      return;
    }
    this.set((s) => ({
      tabs: s.tabs.map((t) => (t.id === activeTab ? { ...t, source } : t)),
      selected: source,
      results: without(s.results, (k) => k !== activeTab),
    }));
  };

  // ---- one operation at a time ---------------------------------------------------------------

  async action<T>(label: string, work: () => Promise<T>, source = ""): Promise<T | undefined> {
    if (this.operationLock) {
      this.set({ error: MESSAGES.busy });
      return undefined;
    }
    this.operationLock = true;
    this.set({ busy: { label, source }, error: "", notice: "" });
    try {
      // A schema listing still in flight holds the database's try-lock; the user's command
      // must not lose that race.
      await this.schemaSettled();
      return await work();
    } catch (failure) {
      const text = errorText(failure);
      this.set({ error: text });
      this.dropClosedConnection(source, text);
      return undefined;
    } finally {
      this.operationLock = false;
      this.held = false;
      this.set({ busy: null });
    }
  }

  get isBusy(): boolean {
    return this.operationLock;
  }

  dropClosedConnection(id: string, text: string, session?: string): void {
    if (!isRemote(id) || !text.includes("Connection closed.")) return;
    const open = this.state.sources.find((s) => s.id === id);
    if (session !== undefined && open && open.session !== session) return;
    this.set((s) => ({
      sources: s.sources.filter((r) => r.id !== id || (session !== undefined && r.session !== session)),
      transactions: { ...s.transactions, [id]: false },
      results: without(s.results, (_k, r) => r.source !== id),
    }));
  }

  private storeResult(tab: QueryTab, query: string, result: ExecuteResult, offset: number): void {
    const source = tab.source;
    this.set((s) => ({
      results: { ...s.results, [tab.id]: { query, result, source, offset } },
      sources: s.sources.map((r) => (r.id === source ? { ...r, revision: result.revision } : r)),
      transactions: { ...s.transactions, [source]: !result.autocommit },
    }));
  }

  private pushHistory(source: string, query: string, outcome: HistoryEntry["outcome"]): void {
    const entry = boundedEntry({ source, query, at: this.deps.now(), outcome });
    this.set((s) => ({ history: [entry, ...s.history].slice(0, HISTORY_LIMIT) }));
  }

  run = async (query?: string, offset = 0): Promise<ExecuteResult | undefined> => {
    const tab = this.view.tab;
    const database = this.view.database;
    if (!tab || !database) {
      this.set({ error: MESSAGES.chooseDatabase });
      return undefined;
    }
    const sql = query ?? tab.query;
    const id = tab.source;
    return this.action(
      offset > 0 ? "Loading result page" : "Running SQL",
      async () => {
        let result: ExecuteResult;
        try {
          result = await this.deps.client.run(id, sql, offset);
        } catch (failure) {
          this.held = true;
          const text = errorText(failure);
          this.set((s) => ({
            transactions: text.includes("Transaction:")
              ? { ...s.transactions, [id]: text.includes("Transaction: open") }
              : s.transactions,
            sources: s.sources.map((r) => (r.id === id ? { ...r, revision: r.revision + 1 } : r)),
            results: without(s.results, (k) => k !== tab.id),
          }));
          this.pushHistory(id, sql, "error");
          throw failure;
        }
        this.held = true;
        this.deps.track("query", { duration_ms: result.elapsedMs, rows: rowCount(result) });
        this.storeResult(tab, sql, result, offset);
        this.pushHistory(id, sql, "success");
        return result;
      },
      id,
    );
  };

  // ---- sources -------------------------------------------------------------------------------

  private async acceptSource(record: SourceRecord | null): Promise<void> {
    if (!record) return;
    this.addSource(record);
    const remote = record.kind === "postgres" || record.kind === "mysql";
    this.deps.track(remote ? "database_connect" : "file_open", { kind: record.kind });
    if (record.kind === "sql") {
      const text = await this.deps.client.readQuery(record.id);
      const firstDatabase = this.state.sources.find((s) => isDatabase(s));
      this.addTab(firstDatabase?.id ?? "", text, record.name);
    } else if (record.kind === "csv") {
      this.openCsv(record.id);
    } else if (isDatabase(record)) {
      const active = this.view.tab;
      if (active && active.kind === undefined && active.query === "" && active.source === "") {
        this.set((s) => ({ tabs: s.tabs.map((t) => (t.id === active.id ? { ...t, source: record.id } : t)) }));
      } else if (!this.state.tabs.some((t) => t.kind === undefined && t.source === record.id)) {
        this.addTab(record.id);
      }
    }
  }

  open = (create = false, kind?: "sqlite" | "csv" | "sql") =>
    this.action("Opening file", async () => {
      await this.acceptSource(await this.deps.client.open(create, kind ?? null));
    });

  reopen = (id: string) =>
    this.action("Reopening file", async () => {
      await this.acceptSource(await this.deps.client.reopen(id));
    });

  connect = (profile: Profile, password: string) =>
    this.action("Connecting database (up to 30 seconds)", async () => {
      const record = await this.deps.client.connect(profile, password);
      this.set((s) => ({
        results: without(s.results, (_k, r) => r.source !== record.id),
        transactions: { ...s.transactions, [record.id]: false },
      }));
      await this.acceptSource(record);
      const text = JSON.stringify(profile);
      this.set((s) => ({
        profiles: [profile, ...s.profiles.filter((p) => JSON.stringify(p) !== text)].slice(0, PROFILE_LIMIT),
        notice: MESSAGES.connected,
      }));
      return record;
    });

  save = async (): Promise<void> => {
    const tab = this.view.tab;
    if (!tab) return;
    await this.action("Saving SQL file", async () => {
      const record = await this.deps.client.saveQuery(tab.query);
      if (record) {
        this.addSource(record);
        this.set({ notice: `Saved ${record.name}.` });
      }
    });
  };

  closeSource = (id: string) =>
    this.action("Closing source", async () => {
      await this.deps.client.close(id);
      this.set((s) => {
        const tabs = s.tabs.filter((t) => !(t.kind === "csv" && t.source === id));
        const activeGone = !tabs.some((t) => t.id === s.activeTab);
        return {
          sources: s.sources.filter((r) => r.id !== id),
          selected: s.selected === id ? "" : s.selected,
          tabs,
          activeTab: activeGone ? (tabs[0]?.id ?? "") : s.activeTab,
          results: without(s.results, (_k, r) => r.source !== id),
        };
      });
    });

  acceptDropped = async (payload: DroppedFilesPayload): Promise<void> => {
    const errors = [...(payload.errors ?? [])];
    for (const record of payload.sources ?? []) {
      try {
        await this.acceptSource(record);
      } catch (failure) {
        errors.push(errorText(failure));
      }
    }
    if (errors.length > 0) this.set({ error: `Some dropped files could not be opened. ${errors.join(" ")}` });
  };

  receiveExternal = (source: string, query: string, result: ExecuteResult): void => {
    let tab = this.state.tabs.find((t) => t.kind === "mcp");
    if (tab) {
      const id = tab.id;
      this.set((s) => ({ tabs: s.tabs.map((t) => (t.id === id ? { ...t, source, query } : t)) }));
      tab = { ...tab, source, query };
    } else {
      tab = this.addTab(source, query, "MCP activity", "mcp", this.state.activeTab === "");
    }
    this.storeResult(tab, query, result, 0);
  };

  // ---- the assistant -------------------------------------------------------------------------

  aiCreate = (query: string): QueryTab => {
    const tab = this.addTab(this.view.database?.id ?? "", query, "AI draft");
    this.set({ undo: { id: tab.id, before: null, after: query } });
    return tab;
  };

  aiEdit = (id: string, query: string, expected: string): void => {
    const tab = this.state.tabs.find((t) => t.id === id);
    if (!tab || tab.query !== expected) throw new Error(MESSAGES.queryChanged);
    if (!this.updateQuery(id, query)) throw new Error(MESSAGES.draftLimit);
    this.set({ undo: { id, before: expected, after: query } });
  };

  undoEdit = (): void => {
    const undo = this.state.undo;
    if (!undo) return;
    const tab = this.state.tabs.find((t) => t.id === undo.id);
    if (!tab || tab.query !== undo.after) {
      this.set({ error: MESSAGES.undoUnsafe });
      return;
    }
    if (undo.before === null) this.closeTab(undo.id);
    else this.updateQuery(undo.id, undo.before);
    this.set({ undo: null });
  };

  assistantRun = async (query: string, explain: boolean, signal: AbortSignal): Promise<ExecuteResult> => {
    if (this.operationLock) throw new Error(MESSAGES.waitAssistant);
    const record = this.view.tab ? this.state.sources.find((s) => s.id === this.view.tab?.source) : undefined;
    if (!record || record.kind !== "sqlite") throw new Error(MESSAGES.chooseSqlite);
    const sql = explain ? `EXPLAIN QUERY PLAN ${query}` : query;
    const tab = this.addTab(record.id, sql, explain ? "AI query plan" : "AI read-only query");
    this.operationLock = true;
    this.set({ busy: { label: "Running AI read-only query", source: record.id } });
    const onAbort = () => {
      this.deps.client.cancel(record.id).catch((failure: unknown) => this.set({ error: errorText(failure) }));
    };
    signal.addEventListener("abort", onAbort);
    try {
      if (signal.aborted) throw signal.reason;
      await this.schemaSettled();
      const result = await this.deps.client.readonly(record.id, sql);
      if (signal.aborted) throw signal.reason;
      this.storeResult(tab, sql, result, 0);
      return result;
    } catch (failure) {
      this.set({ error: errorText(failure) });
      throw failure;
    } finally {
      signal.removeEventListener("abort", onAbort);
      this.operationLock = false;
      this.set({ busy: null });
    }
  };

  // Called by the toolbar inside action("Inspecting query plan", ...).
  assistantPlan = async (query: string): Promise<ExecuteResult> => {
    const database = this.view.database;
    if (!database) throw new Error(MESSAGES.chooseOpenDatabase);
    const sql = `${database.kind === "sqlite" ? "EXPLAIN QUERY PLAN" : "EXPLAIN"} ${query}`;
    const tab = this.addTab(database.id, sql, "Query plan");
    const result = await this.deps.client.readonly(database.id, sql);
    this.storeResult(tab, sql, result, 0);
    return result;
  };

  // ---- schema --------------------------------------------------------------------------------

  private currentSchemaKey(): string {
    const source = this.view.schemaSource;
    if (!source) return "";
    return JSON.stringify([source.id, source.revision, !!this.state.transactions[source.id]]);
  }

  private schemaSettled(): Promise<void> {
    return this.schemaLoading ?? Promise.resolve();
  }

  // Reads the listing again when the schema source, its revision or its transaction flag change,
  // and when an operation ends. A listing equal to the one shown is not set again, so a run
  // that changed nothing renders the page once.
  private maybeLoadSchema(operationEnded: boolean): void {
    const key = this.currentSchemaKey();
    if (key === this.schemaKey && !operationEnded) return;
    this.schemaKey = key;
    const source = this.view.schemaSource;
    if (source?.id !== this.schemaSourceId) {
      this.schemaSourceId = source?.id;
      if (this.state.schema.length > 0) this.set({ schema: [] });
    }
    if (!source || (isRemote(source.id) && this.state.transactions[source.id])) return;
    if (this.state.busy) return;
    const { id, session } = source;
    const operation = this.operations;
    const load = this.deps.client.schema(id).then(
      (schema) => {
        if (this.disposed || this.currentSchemaKey() !== key) return;
        // An operation started meanwhile may have changed what was read.
        if (this.operations === operation && JSON.stringify(schema) !== JSON.stringify(this.state.schema)) {
          this.set({ schema });
        }
      },
      (failure: unknown) => {
        const text = errorText(failure);
        const current = this.currentSchemaKey() === key;
        this.dropClosedConnection(id, text, session);
        if (current && !this.disposed) this.set({ error: text });
      },
    );
    const tracked = load.finally(() => {
      if (this.schemaLoading === tracked) this.schemaLoading = null;
    });
    this.schemaLoading = tracked;
  }

  clearHistory = (): void => {
    if (this.state.history.length > 0) this.set({ history: [] });
  };

  // ---- recovery ------------------------------------------------------------------------------

  private recoveryText(): string {
    const s = this.state;
    return serializeRecovery({ tabs: s.tabs, activeTab: s.activeTab, sources: s.sources.map((r) => r.id), history: s.history });
  }

  private writeRecovery(): void {
    this.deps.storage().setItem(RECOVERY_KEY, this.recoveryText());
  }

  private persistRecovery(): void {
    try {
      this.writeRecovery();
      if (this.state.storageError) this.set({ storageError: "" });
    } catch (failure) {
      const text = `Local draft recovery could not be saved: ${errorText(failure)} Save important queries to SQL files.${this.storageFull(failure)}`;
      if (this.state.storageError !== text) this.set({ storageError: text });
    }
  }

  // After a write that did not fit: what fills local storage and how to free it ("" for other failures).
  private storageFull(failure: unknown): string {
    if (!isQuotaError(failure)) return "";
    let sizes: Map<string, number>;
    try {
      sizes = storedSizes(this.deps.storage());
    } catch {
      sizes = new Map();
    }
    // The drafts and the history as the record would hold them.
    const parts: [string, number][] = [
      ["query drafts", JSON.stringify(this.state.tabs).length],
      ["query history", JSON.stringify(this.state.history).length],
      ["Ask AI chats", sizeOf(sizes, (k) => k.startsWith(CHAT_KEY_PREFIX))],
      ["other page data", sizeOf(sizes, (k) => k !== RECOVERY_KEY && !k.startsWith(CHAT_KEY_PREFIX))],
    ];
    const listed = parts
      .filter(([, size]) => size > 0)
      .sort((a, b) => b[1] - a[1])
      .map(([name, size]) => `${name} ${sizeText(size)}`);
    return (
      ` Local storage is full${listed.length > 0 ? ` (${listed.join(", ")})` : ""}.` +
      " To free it, use Clear history in Query history, delete old Ask AI chats, or save large drafts to SQL files and close their tabs."
    );
  }

  replaceRecovery = (): void => {
    try {
      this.writeRecovery();
      this.recoveryWritable = true;
      this.set({ storageError: "" });
    } catch (failure) {
      this.set({
        storageError: `Draft recovery still cannot be saved: ${errorText(failure)} Save SQL files before quitting without recovery.${this.storageFull(failure)}`,
      });
    }
  };

  get recoveryProtected(): boolean {
    return this.state.storageError === "";
  }

  restoreWorkspace = async (): Promise<void> => {
    let record: ReturnType<typeof parseRecoveryRecord> = null;
    let readFailed = false;
    try {
      record = parseRecoveryRecord(this.deps.storage().getItem(RECOVERY_KEY));
    } catch (failure) {
      readFailed = true;
      this.set({
        storageError: `Draft recovery failed: ${errorText(failure)} Save queries to SQL files before quitting. The original recovery record is untouched.`,
      });
    }
    try {
      const boot = await this.deps.client.bootstrap();
      this.set({ profiles: boot.profiles });
      const list = [...boot.sources];
      const failures: string[] = [];
      for (const id of record?.sources ?? []) {
        if (isRemote(id) || list.some((s) => s.id === id)) continue;
        try {
          list.push(await this.deps.client.reopen(id));
        } catch (failure) {
          failures.push(errorText(failure));
        }
      }
      if (this.disposed) return;
      // Sources the back end still holds mean the page was loaded again while the program ran on
      // (its web process ended): they keep their write access and their open transactions.
      const carriedOn = boot.sources.length > 0;
      const open = boot.transactions.filter((id) => boot.sources.some((s) => s.id === id));
      const tabs = [...(record?.tabs ?? [])];
      // Commit and Rollback live in a query tab of the database.
      for (const id of open) {
        if (tabs.length < TAB_LIMIT && !tabs.some((t) => t.kind === undefined && t.source === id)) {
          tabs.push(createTab(id, "", nextQueryTitle(tabs)));
        }
      }
      const active = tabs.find((t) => t.id === record?.activeTab) ?? tabs[0];
      const selected = active && list.some((s) => s.id === active.source) ? active.source : (list[0]?.id ?? "");
      this.set({
        sources: list,
        recent: boot.recent.filter((r) => !isRemote(r.id)).slice(0, RECENT_LIMIT),
        tabs,
        activeTab: active?.id ?? "",
        selected,
        history: record?.history ?? [],
        transactions: Object.fromEntries(open.map((id) => [id, true])),
        ...(failures.length > 0
          ? { error: `Some files could not be reopened. Their query drafts are preserved. ${failures.join(" ")}` }
          : {}),
        ...(tabs.length > 0 && !carriedOn ? { notice: MESSAGES.restored } : {}),
      });
      this.recoveryWritable = !readFailed;
    } catch (failure) {
      if (!this.disposed) this.set({ error: errorText(failure) });
    } finally {
      if (!this.disposed) {
        this.set({ ready: true });
        // The one write right after the restore (the ready change alone does not trigger one).
        if (this.recoveryWritable) this.persistRecovery();
      }
    }
  };

  // ---- quitting ------------------------------------------------------------------------------

  quitWithoutRecovery = async (): Promise<void> => {
    try {
      await this.deps.invoke("sql_quit");
    } catch (failure) {
      this.set({ error: errorText(failure) });
    }
  };

  cancelBusy = async (): Promise<void> => {
    const source = this.state.busy?.source;
    if (!source) return;
    try {
      await this.deps.client.cancel(source);
    } catch (failure) {
      this.set({ error: errorText(failure) });
    }
  };

  cancelExternal = async (): Promise<void> => {
    try {
      await this.deps.client.cancelExternal();
    } catch (failure) {
      this.set({ error: errorText(failure) });
    }
  };
}
