import { errorText } from "../../lib/client";
import type { WorkspaceStore } from "../../store/workspace";

// Opening a tab fails at the 100-tab limit; the failure goes to the error alert.
export function tryOpenTab(workspace: WorkspaceStore, open: () => void): boolean {
  try {
    open();
    return true;
  } catch (failure) {
    workspace.setError(errorText(failure));
    return false;
  }
}
