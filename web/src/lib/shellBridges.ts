// The dialogs' names for the desktop bridge.
import { nativeApp, nativeMcp } from "./desktopBridge";
import type { McpBridge } from "./mcpSetup";
import type { UpdateBridge } from "./updateTracker";

export const shellMcp: McpBridge = nativeMcp;
export const shellUpdates: UpdateBridge = nativeApp;
export const shellVersion = (): Promise<string> => nativeApp.version();
