import { useSyncExternalStore } from "react";
import type { WorkspaceStore, WorkspaceView } from "./workspace";

export function useWorkspace(store: WorkspaceStore): WorkspaceView {
  return useSyncExternalStore(store.subscribe, store.getSnapshot, store.getSnapshot);
}
