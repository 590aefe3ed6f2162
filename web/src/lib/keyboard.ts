// The window's keyboard shortcuts. Inside the native shell Ctrl/Cmd+S, O and T are menu
// accelerators and arrive as menu choices instead.
export interface KeyLike {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  defaultPrevented: boolean;
  target: unknown;
}

export interface KeyView {
  busy: unknown;
  tab: { kind?: string } | undefined;
  source: { kind: string } | undefined;
}

export type Shortcut = { prevent: boolean; action: "run" | "save" | "csv-notice" | "open" | null };

// Dialogs and the assistant panel handle their own keys.
const OWN_KEYS = '[role="dialog"], .sql-desktop-assistant';

function insideOwnKeys(target: unknown): boolean {
  const t = target as { closest?: (selector: string) => unknown } | null;
  return typeof t?.closest === "function" && t.closest(OWN_KEYS) !== null;
}

export function windowShortcut(event: KeyLike, view: KeyView, nativeShell: boolean): Shortcut | null {
  if (event.defaultPrevented || !(event.ctrlKey || event.metaKey) || insideOwnKeys(event.target)) return null;
  if (event.key === "Enter") {
    const runs = !view.busy && view.tab !== undefined && view.tab.kind !== "csv";
    return { prevent: true, action: runs ? "run" : null };
  }
  if (nativeShell) return null;
  const key = event.key.toLowerCase();
  if (key === "s") return { prevent: true, action: view.source?.kind === "csv" ? "csv-notice" : "save" };
  if (key === "o") return { prevent: true, action: "open" };
  return null;
}
