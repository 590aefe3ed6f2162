// The members of the workspace store that the CSV view, the import panel and the dialogs use:
// its actions, and the fields of the view the page renders from. Declared here so these parts
// compile and test against any object of this shape.
import type { QueryTab, TabKind } from "./client";
import type { Profile, SourceRecord } from "./types";

export interface BusyState {
  label: string;
  source: string;
}

export interface WorkspaceFields {
  busy: BusyState | null | undefined;
  sources: SourceRecord[];
  error?: string;
  profiles?: Profile[];
  transactions?: Readonly<Record<string, boolean>>;
  storageError?: string;
}

export interface WorkspaceActions {
  action<T>(label: string, work: () => Promise<T>, source?: string): Promise<T | undefined>;
  addSource(record: SourceRecord): void;
  openCsv(id: string): void;
  addTab(source?: string, query?: string, title?: string, kind?: TabKind, activate?: boolean): QueryTab;
  setNotice(text: string): void;
  setError(text: string): void;
}

export type WorkspaceLike = WorkspaceFields & WorkspaceActions;
