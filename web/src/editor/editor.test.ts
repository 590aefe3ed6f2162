import { describe, expect, it, vi } from "vitest";
import { EditorState } from "@codemirror/state";
import { format } from "sql-formatter";
import { draftCap } from "./draftCap";
import { formatDraftWith } from "./format";

describe("draftCap", () => {
  it("refuses a paste past the cap and keeps the text, and lets smaller edits through", async () => {
    const refused = vi.fn();
    let state = EditorState.create({ doc: "SELECT 1;", extensions: [draftCap(20, refused)] });
    state = state.update({ changes: { from: 9, insert: " SELECT 2, 3, 4, 5;" } }).state;
    expect(state.doc.toString()).toBe("SELECT 1;");
    await Promise.resolve();
    expect(refused).toHaveBeenCalledTimes(1);
    state = state.update({ changes: { from: 9, insert: " SELECT 2;" } }).state;
    expect(state.doc.toString()).toBe("SELECT 1; SELECT 2;");
    expect(refused).toHaveBeenCalledTimes(1);
  });
});

describe("Format by the tab's database", () => {
  it.each([
    ["sqlite", "select j->>'$.a' from t where id = :id", "select\n  j ->> '$.a'\nfrom\n  t\nwhere\n  id = :id"],
    [undefined, "select ?1", "select\n  ?1"],
    ["postgres", "select a::int, $1 from t", "select\n  a::int,\n  $1\nfrom\n  t"],
    ["mysql", "select `a` from t limit 1", "select\n  `a`\nfrom\n  t\nlimit\n  1"],
  ])("formats a %s draft in its dialect", (kind, draft, expected) => {
    expect(formatDraftWith(format, draft, kind)).toEqual({ text: expected });
  });

  it("leaves a draft it cannot read unchanged, with a one-line notice", () => {
    const out = formatDraftWith(format, "select (((( from", "sqlite");
    expect(out.text).toBeUndefined();
    expect(out.notice).toMatch(/^Format could not read this draft and left it unchanged\. Parse error[^\n]*line 1 column 17$/);
  });
});
