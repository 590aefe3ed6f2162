import { describe, expect, it, vi } from "vitest";
import { EditorState } from "@codemirror/state";
import { format } from "sql-formatter";
import { draftCap } from "./draftCap";
import { formatDraftWith } from "./format";
import { DARK_BACKGROUND, DARK_SYNTAX } from "./darkHighlight";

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

  it("leaves a draft it cannot read unchanged, with the formatter's own message", () => {
    const out = formatDraftWith(format, "select (((( from", "sqlite");
    expect(out.text).toBeUndefined();
    expect(out.error).toBe("Parse error at token: «EOF» at line 1 column 17");
  });
});

// WCAG contrast ratio of two "#rrggbb" colours.
function contrast(a: string, b: string): number {
  const luminance = (hex: string) => {
    const [r, g, b] = [1, 3, 5].map((i) => {
      const c = parseInt(hex.slice(i, i + 2), 16) / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r! + 0.7152 * g! + 0.0722 * b!;
  };
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi! + 0.05) / (lo! + 0.05);
}

describe("the dark editor's syntax colours", () => {
  it("reads the formula right: the light default keyword colour is 1.89:1 on the dark background", () => {
    expect(contrast("#770088", DARK_BACKGROUND)).toBeCloseTo(1.89, 2);
  });

  it.each(Object.entries(DARK_SYNTAX))("%s reaches 4.5:1 on the dark background", (_name, colour) => {
    expect(contrast(colour, DARK_BACKGROUND)).toBeGreaterThanOrEqual(4.5);
  });

});
