// The desktop shell injects this object at document start; a plain browser has none.

export type DragDropEvent =
  | { type: "enter" }
  | { type: "over" }
  | { type: "drop"; paths: string[] }
  | { type: "leave" };

export interface NativeBridge {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): (() => void) | Promise<() => void>;
  version(): string | Promise<string>;
  onDragDrop(handler: (event: DragDropEvent) => void): (() => void) | Promise<() => void>;
}

declare global {
  interface Window {
    __CVW_NATIVE__?: NativeBridge;
  }
}

export function nativeBridge(): NativeBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__CVW_NATIVE__;
}

export function isNativeShell(): boolean {
  return nativeBridge() !== undefined;
}
