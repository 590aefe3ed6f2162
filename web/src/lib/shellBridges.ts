// Thin adapters from the shell's injected object to the calls the AI-apps and update dialogs make.
// They run only inside the native shell.
import { nativeBridge } from "./native";
import type { McpBridge, McpStatus, McpUiCall } from "./mcpSetup";
import type { UpdateBridge, UpdateInfo, UpdateProgress } from "./updateTracker";

function shell() {
  const bridge = nativeBridge();
  if (!bridge) throw new Error("The desktop shell is not available.");
  return bridge;
}

const call = <T>(name: string, args?: Record<string, unknown>) =>
  (args === undefined ? shell().invoke(name) : shell().invoke(name, args)) as Promise<T>;

async function listen<T>(event: string, handler: (payload: T) => void): Promise<() => void> {
  return await shell().listen(event, (payload) => handler(payload as T));
}

export const shellMcp: McpBridge = {
  status: () => call<McpStatus>("mcp_status"),
  setEnabled: (enabled) => call<McpStatus>("mcp_set_enabled", { enabled }),
  onCall: (handler) => listen<McpUiCall>("mcp://call", handler),
};

export const shellUpdates: UpdateBridge = {
  checkUpdate: () => call<UpdateInfo | null>("update_check"),
  installUpdate: () => call<void>("update_install"),
  onUpdateProgress: (handler) => listen<UpdateProgress>("update://progress", handler),
};

export const shellVersion = async (): Promise<string> => await shell().version();
