// State and work of one CSV view, kept out of React so it can be tested without a DOM.
import { errorText, sqlClient, type SqlClient } from "./client";
import { trackSqlEvent } from "./analytics";
import { ANALYSIS, runImport } from "./csvImport";
import {
  CHANGED_ON_DISK,
  csvRecoveryKey,
  DEFAULT_OPTIONS,
  defaultTableName,
  EDIT_TOO_LONG,
  editFits,
  importColumnsFor,
  nextSort,
  parseCsvRecovery,
  previousOffset,
  RECOVERY_SUFFIX,
  serializeCsvRecovery,
  withEdit,
  type SortState,
} from "./csvView";
import type { CsvEdit, CsvOptions, CsvPreview, ImportColumn, SourceRecord } from "./types";
import type { WorkspaceActions } from "./workspaceShape";

export const SAVE_LABEL = "Saving edited CSV";

export interface CsvViewState {
  options: CsvOptions;
  page: CsvPreview | null;
  offset: number;
  edits: CsvEdit[];
  fingerprint: string;
  importColumns: ImportColumn[];
  recoveryLoaded: boolean;
  reading: boolean;
  attention: string;
  editMode: boolean;
  filter: string;
  sort: SortState;
  importOpen: boolean;
  destination: string;
  tableName: string;
}

export interface StorageLike {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export interface CsvViewDeps {
  client: Pick<SqlClient, "preview" | "saveCsv" | "analysis" | "importCsv">;
  // A function, because merely reaching the web view's storage can fail.
  storage: () => StorageLike;
  track: typeof trackSqlEvent;
}

const browserDeps = (): CsvViewDeps => ({
  client: sqlClient,
  storage: () => window.localStorage,
  track: trackSqlEvent,
});

export class CsvViewModel {
  private current: CsvViewState;
  private listeners = new Set<() => void>();
  private readToken = 0;
  private live = false;
  private readonly deps: CsvViewDeps;

  constructor(
    readonly source: Pick<SourceRecord, "id" | "name">,
    deps?: Partial<CsvViewDeps>,
  ) {
    this.deps = { ...browserDeps(), ...deps };
    this.current = {
      options: DEFAULT_OPTIONS,
      page: null,
      offset: 0,
      edits: [],
      fingerprint: "",
      importColumns: [],
      recoveryLoaded: false,
      reading: false,
      attention: "",
      editMode: false,
      filter: "",
      sort: { column: null, descending: false },
      importOpen: false,
      destination: ANALYSIS,
      tableName: defaultTableName(source.name),
    };
  }

  get state(): CsvViewState {
    return this.current;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): CsvViewState => this.current;

  private set(patch: Partial<CsvViewState>): void {
    this.current = { ...this.current, ...patch };
    for (const listener of this.listeners) listener();
  }

  // Loads the edit recovery record and reads the first page. Safe to call again after dispose.
  start(): void {
    this.live = true;
    if (this.current.recoveryLoaded) {
      this.read();
      return;
    }
    try {
      const stored = parseCsvRecovery(this.deps.storage().getItem(csvRecoveryKey(this.source.id)));
      this.set({ recoveryLoaded: true, ...(stored ?? {}) });
    } catch (failure) {
      this.set({ attention: errorText(failure) + RECOVERY_SUFFIX });
      return;
    }
    this.persist();
    this.read();
  }

  dispose(): void {
    this.live = false;
    this.readToken++;
  }

  // Writes the record; answers the failure's text, or null.
  private write(): string | null {
    if (!this.current.recoveryLoaded) return null;
    const { options, edits, fingerprint } = this.current;
    try {
      this.deps.storage().setItem(csvRecoveryKey(this.source.id), serializeCsvRecovery({ options, edits, fingerprint }));
      return null;
    } catch (failure) {
      return errorText(failure);
    }
  }

  private persist(): void {
    const failure = this.write();
    if (failure !== null) this.set({ attention: "CSV edit recovery could not be saved: " + failure });
  }

  private read(): void {
    if (!this.current.recoveryLoaded || !this.live) return;
    const token = ++this.readToken;
    const { options, offset } = this.current;
    this.set({ reading: true });
    this.deps.client.preview(this.source.id, options, offset).then(
      (page) => {
        if (token !== this.readToken) return;
        const { edits, fingerprint, importColumns } = this.current;
        if (edits.length > 0 && fingerprint !== "" && page.fingerprint !== fingerprint) {
          this.set({ reading: false, page: null, attention: CHANGED_ON_DISK });
          return;
        }
        const took = edits.length === 0 && page.fingerprint !== fingerprint;
        this.set({
          reading: false,
          page,
          fingerprint: edits.length === 0 ? page.fingerprint : fingerprint,
          importColumns: importColumnsFor(page, importColumns),
          ...(page.refusal !== undefined ? { attention: page.refusal } : {}),
        });
        if (took) this.persist();
      },
      (failure) => {
        if (token !== this.readToken) return;
        this.set({ reading: false, page: null, attention: errorText(failure) });
      },
    );
  }

  setOptions(options: CsvOptions): void {
    if (this.current.edits.length > 0) return;
    this.set({ options, offset: 0, importColumns: [], page: null });
    this.persist();
    this.read();
  }

  refresh(): void {
    if (!this.current.recoveryLoaded) return;
    this.set({ attention: "" });
    this.read();
  }

  next(): void {
    const { page, offset } = this.current;
    if (!page || !page.hasMore) return;
    this.set({ offset: offset + page.rows.length });
    this.read();
  }

  previous(): void {
    if (this.current.offset === 0) return;
    this.set({ offset: previousOffset(this.current.offset) });
    this.read();
  }

  setEditMode(on: boolean): void {
    this.set({ editMode: on });
  }

  setFilter(filter: string): void {
    this.set({ filter });
  }

  sortBy(column: number): void {
    this.set({ sort: nextSort(this.current.sort, column) });
  }

  // Answers whether the edit was taken.
  editCell(row: number, column: number, value: string): boolean {
    if (!editFits(value)) {
      this.set({ attention: EDIT_TOO_LONG });
      return false;
    }
    this.set({ edits: withEdit(this.current.edits, { row, column, value }) });
    this.persist();
    return true;
  }

  discard(): void {
    this.set({ edits: [], fingerprint: "", attention: "" });
    this.persist();
    this.read();
  }

  async save(workspace: WorkspaceActions): Promise<void> {
    const { options, fingerprint, edits } = this.current;
    await workspace.action(
      SAVE_LABEL,
      async () => {
        const record = await this.deps.client.saveCsv(this.source.id, options, fingerprint, edits);
        if (!record) return;
        this.set({ edits: [], fingerprint: "" });
        const failure = this.write();
        if (failure !== null) workspace.setError("CSV was saved, but its edit recovery could not be cleared: " + failure);
        workspace.addSource(record);
        workspace.openCsv(record.id);
        workspace.setNotice(`Saved ${record.name}.`);
        this.read();
      },
      this.source.id,
    );
  }

  toggleImport(): void {
    this.set({ importOpen: !this.current.importOpen });
  }

  closeImport(): void {
    this.set({ importOpen: false });
  }

  setDestination(destination: string | null): void {
    this.set({ destination: destination || ANALYSIS });
  }

  setTableName(tableName: string): void {
    this.set({ tableName });
  }

  setImportColumn(index: number, patch: Partial<Pick<ImportColumn, "name" | "dataType">>): void {
    this.set({ importColumns: this.current.importColumns.map((c, i) => (i === index ? { ...c, ...patch } : c)) });
  }

  async runImport(workspace: WorkspaceActions, sources: SourceRecord[]): Promise<void> {
    const { destination, options, tableName, importColumns, page } = this.current;
    if (!page) return;
    const done = await runImport(
      workspace,
      sources,
      this.deps.client,
      { csv: this.source.id, destination, options, table: tableName, columns: importColumns, fingerprint: page.fingerprint },
      this.deps.track,
    );
    if (done) this.closeImport();
  }
}
