import { describe, expect, it } from "vitest";
import { windowShortcut, type KeyLike, type KeyView } from "./keyboard";

const inside = (selector: string | null) => ({ closest: (s: string) => (selector !== null && s.includes(selector) ? {} : null) });
const key = (k: string, over: Partial<KeyLike> = {}): KeyLike => ({
  key: k,
  ctrlKey: true,
  metaKey: false,
  defaultPrevented: false,
  target: inside(null),
  ...over,
});
const view = (over: Partial<KeyView> = {}): KeyView => ({ busy: null, tab: {}, source: { kind: "sqlite" }, ...over });

describe("windowShortcut", () => {
  it.each([
    ["Ctrl+Enter runs", key("Enter"), view(), false, { prevent: true, action: "run" }],
    ["Cmd+Enter runs", key("Enter", { ctrlKey: false, metaKey: true }), view(), true, { prevent: true, action: "run" }],
    ["Ctrl+Enter while busy", key("Enter"), view({ busy: { label: "Running SQL" } }), false, { prevent: true, action: null }],
    ["Ctrl+Enter on a CSV tab", key("Enter"), view({ tab: { kind: "csv" } }), false, { prevent: true, action: null }],
    ["Ctrl+Enter without a tab", key("Enter"), view({ tab: undefined }), false, { prevent: true, action: null }],
    ["Ctrl+S in a browser saves", key("s"), view(), false, { prevent: true, action: "save" }],
    ["Ctrl+Shift+S in a browser saves", key("S"), view(), false, { prevent: true, action: "save" }],
    ["Ctrl+S with a CSV source selected", key("s"), view({ source: { kind: "csv" } }), false, { prevent: true, action: "csv-notice" }],
    ["Ctrl+O in a browser opens", key("o"), view(), false, { prevent: true, action: "open" }],
    ["Ctrl+S in the shell is the menu's", key("s"), view(), true, null],
    ["Ctrl+O in the shell is the menu's", key("o"), view(), true, null],
    ["Enter alone", key("Enter", { ctrlKey: false }), view(), false, null],
    ["an already handled key", key("Enter", { defaultPrevented: true }), view(), false, null],
    ["Ctrl+Enter in a dialog", key("Enter", { target: inside('[role="dialog"]') }), view(), false, null],
    ["Ctrl+Enter in the assistant", key("Enter", { target: inside(".sql-desktop-assistant") }), view(), false, null],
    ["Ctrl+S in a dialog", key("s", { target: inside('[role="dialog"]') }), view(), false, null],
    ["another key", key("k"), view(), false, null],
  ])("%s", (_name, event, v, native, expected) => {
    expect(windowShortcut(event, v, native)).toEqual(expected);
  });
});
