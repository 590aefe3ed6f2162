// The page's desktop bridge: named calls to the back end for the version, links, updates and the
// MCP server. Only code that runs inside the native shell uses it.
import { nativeBridge, type NativeBridge } from "./native";
import type { McpBridge, McpStatus, McpUiCall } from "./mcpSetup";
import type { UpdateBridge, UpdateInfo, UpdateProgress } from "./updateTracker";

// Scheme and host of the maker's website, without a trailing slash; set when the page is built.
// Empty: links that would be rewritten onto it open nothing.
const env = import.meta.env as Record<string, string | undefined>;
export const websiteBaseUrl: string = (env.VITE_CVW_WEBSITE_BASE_URL ?? "").trim().replace(/\/+$/, "");

let shellCall: { bridge: NativeBridge; invoke: NativeBridge["invoke"] } | undefined;

function shell(): NativeBridge {
  const bridge = nativeBridge();
  if (!bridge) throw new Error("The desktop shell is not available.");
  return bridge;
}

// The shell's command-call function is taken on first use.
export async function callCommand<T>(name: string, args?: Record<string, unknown>): Promise<T> {
  const bridge = shell();
  if (!shellCall || shellCall.bridge !== bridge) shellCall = { bridge, invoke: bridge.invoke.bind(bridge) };
  return (await (args === undefined ? shellCall.invoke(name) : shellCall.invoke(name, args))) as T;
}

// Events for the window "main" and events for every window both arrive here.
export async function listenEvent<T>(event: string, handler: (payload: T) => void): Promise<() => void> {
  return await shell().listen(event, (payload) => handler(payload as T));
}

export interface NativeApp extends UpdateBridge {
  version(): Promise<string>;
  openExternal(url: string): Promise<void>;
}

export interface NativeMcp extends McpBridge {
  respond(id: string, result: unknown): Promise<void>;
}

export const nativeApp: NativeApp = {
  version: async () => String(await shell().version()),
  openExternal: (url) => callCommand<void>("open_external", { url }),
  checkUpdate: () => callCommand<UpdateInfo | null>("update_check"),
  installUpdate: () => callCommand<void>("update_install"),
  onUpdateProgress: (handler) => listenEvent<UpdateProgress>("update://progress", handler),
};

export const nativeMcp: NativeMcp = {
  setEnabled: (enabled) => callCommand<McpStatus>("mcp_set_enabled", { enabled }),
  status: () => callCommand<McpStatus>("mcp_status"),
  respond: (id, result) => callCommand<void>("mcp_respond", { id, result }),
  onCall: (handler) => listenEvent<McpUiCall>("mcp://call", handler),
};
