// A stand-in for the workspace store in unit tests: the one-operation rule and a call log.
import { createTab, errorText } from "./client";
import type { SourceRecord } from "./types";
import type { WorkspaceLike } from "./workspaceShape";

export type Call = [string, ...unknown[]];

export interface TestWorkspace extends WorkspaceLike {
  error: string;
  notice: string;
  calls: Call[];
  tabLimitReached: boolean;
}

export function source(id: string, extra: Partial<SourceRecord> = {}): SourceRecord {
  return {
    id,
    name: id,
    path: `/data/${id}`,
    kind: "sqlite",
    writable: true,
    mcpSchema: false,
    mcpRows: false,
    session: "",
    revision: 0,
    ...extra,
  };
}

export function testWorkspace(sources: SourceRecord[] = []): TestWorkspace {
  const ws: TestWorkspace = {
    busy: null,
    sources,
    error: "",
    notice: "",
    calls: [],
    tabLimitReached: false,
    async action(label, work, src = "") {
      if (ws.busy) {
        ws.error = "Finish or cancel the current operation first.";
        return undefined;
      }
      ws.busy = { label, source: src };
      ws.error = "";
      ws.notice = "";
      ws.calls.push(["action", label, src]);
      try {
        return await work();
      } catch (failure) {
        ws.error = errorText(failure);
        return undefined;
      } finally {
        ws.busy = null;
      }
    },
    addSource: (record) => {
      ws.calls.push(["addSource", record]);
      ws.sources = [...ws.sources.filter((s) => s.id !== record.id), record];
    },
    openCsv: (id) => void ws.calls.push(["openCsv", id]),
    addTab: (src = "", query = "", title, kind) => {
      if (ws.tabLimitReached) throw new Error("Close a query tab before opening another (100-tab limit).");
      ws.calls.push(["addTab", src, query, title]);
      return createTab(src, query, title, kind);
    },
    setNotice: (text) => {
      ws.notice = text;
    },
    setError: (text) => {
      ws.error = text;
    },
  };
  return ws;
}

// A promise with its settling functions, so tests decide the order of answers.
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export const settle = () => new Promise<void>((r) => setTimeout(r, 0));
