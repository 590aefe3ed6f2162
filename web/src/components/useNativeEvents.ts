// The page's side of the shell's events and of the window's keyboard shortcuts.
import { useEffect, useRef, useState, type Dispatch, type SetStateAction } from "react";
import { errorText, invokeCommand } from "../lib/client";
import { nativeBridge, type DragDropEvent } from "../lib/native";
import type { DroppedFilesPayload, ExternalActivity, ExternalResult } from "../lib/types";
import { trackSqlEvent } from "../lib/analytics";
import { windowShortcut } from "../lib/keyboard";
import type { WorkspaceStore } from "../store/workspace";

export const QUIT_REFUSED =
  "Finish or cancel running work, save any unprotected drafts, and commit or roll back open transactions before quitting.";
const CSV_SAVE_NOTICE = "Use Save edited CSV to save CSV cell changes explicitly.";

export interface FrameHandlers {
  currentSql: () => string;
  openHelp: () => void;
  openConnectAi: () => void;
  openConnectDatabase: () => void;
}

export interface NativePageState {
  nativeShell: boolean;
  externalSource: string | null;
  dragActive: boolean;
  pendingMenuAction: string;
  setPendingMenuAction: Dispatch<SetStateAction<string>>;
}

function newQueryTab(workspace: WorkspaceStore) {
  try {
    workspace.addTab(workspace.getSnapshot().defaultDatabase?.id ?? "");
  } catch (failure) {
    workspace.setError(errorText(failure));
  }
}

export function useNativeEvents(workspace: WorkspaceStore, handlers: FrameHandlers): NativePageState {
  const [nativeShell, setNativeShell] = useState(false);
  const [externalSource, setExternalSource] = useState<string | null>(null);
  const [dragActive, setDragActive] = useState(false);
  const [pendingMenuAction, setPendingMenuAction] = useState("");
  const frame = useRef(handlers);
  frame.current = handlers;

  useEffect(() => setNativeShell(nativeBridge() !== undefined), []);

  useEffect(() => {
    const bridge = nativeBridge();
    if (!nativeShell || !bridge) return;
    let gone = false;
    const stops: Array<() => void> = [];
    const onMenu = (payload: unknown) => {
      const id = String(payload);
      const state = workspace.getSnapshot();
      switch (id) {
        case "sql-open": return void workspace.open();
        case "sql-open-sqlite": return void workspace.open(false, "sqlite");
        case "sql-open-csv": return void workspace.open(false, "csv");
        case "sql-open-sql": return void workspace.open(false, "sql");
        case "sql-new": return void workspace.open(true);
        case "sql-new-query": return newQueryTab(workspace);
        case "sql-save":
          if (state.tab?.kind === "csv") workspace.setNotice(CSV_SAVE_NOTICE);
          else void workspace.save();
          return;
        case "sql-help": return frame.current.openHelp();
        case "sql-connect": return frame.current.openConnectAi();
        case "sql-connect-database":
          workspace.setError("");
          return frame.current.openConnectDatabase();
        default: setPendingMenuAction(id);
      }
    };
    const onQuit = () => {
      const state = workspace.getSnapshot();
      if (state.busy || state.storageError || Object.values(state.transactions).some(Boolean)) {
        workspace.setError(QUIT_REFUSED);
        return;
      }
      invokeCommand("sql_quit").catch((failure: unknown) => workspace.setError(errorText(failure)));
    };
    const onDropped = (payload: unknown) => {
      setDragActive(false);
      void workspace.acceptDropped(payload as DroppedFilesPayload);
    };
    const onActivity = (payload: unknown) => {
      const p = payload as ExternalActivity;
      setExternalSource(p.active ? p.source : null);
    };
    const onResult = (payload: unknown) => {
      const p = payload as ExternalResult;
      trackSqlEvent("mcp");
      try {
        workspace.receiveExternal(p.source, p.query, p.result);
      } catch (failure) {
        workspace.setError(errorText(failure));
      }
    };
    const onDrag = (event: DragDropEvent) => setDragActive(event.type === "enter" || event.type === "over");
    Promise.all([
      bridge.listen("sql://menu", onMenu),
      bridge.listen("sql://quit-request", onQuit),
      bridge.listen("sql://external-activity", onActivity),
      bridge.listen("sql://external-result", onResult),
      bridge.listen("sql://dropped", onDropped),
      bridge.onDragDrop(onDrag),
    ]).then(
      (unlisten) => {
        if (gone) unlisten.forEach((stop) => stop());
        else stops.push(...unlisten);
      },
      (failure: unknown) => workspace.setError(`Native menu listener failed: ${errorText(failure)}`),
    );
    return () => {
      gone = true;
      for (const stop of stops) {
        try {
          stop();
        } catch (failure) {
          console.error("SQL event cleanup failed", failure);
        }
      }
    };
  }, [nativeShell, workspace]);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const state = workspace.getSnapshot();
      const shortcut = windowShortcut(event, state, nativeShell);
      if (!shortcut) return;
      if (shortcut.prevent) event.preventDefault();
      if (shortcut.action === "run") void workspace.run(frame.current.currentSql());
      else if (shortcut.action === "csv-notice") workspace.setNotice(CSV_SAVE_NOTICE);
      else if (shortcut.action === "save") void workspace.save();
      else if (shortcut.action === "open") void workspace.open();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [workspace, nativeShell]);

  return { nativeShell, externalSource, dragActive, pendingMenuAction, setPendingMenuAction };
}
