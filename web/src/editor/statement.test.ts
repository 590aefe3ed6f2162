import { describe, expect, it } from "vitest";
import { EditorSelection, EditorState } from "@codemirror/state";
import { sql, SQLite } from "@codemirror/lang-sql";
import { currentStatementOf } from "./statement";

// "|" marks the cursor; "[...]" marks a selection.
function stateOf(marked: string) {
  const anchor = marked.indexOf("[");
  let doc = marked;
  let selection: EditorSelection;
  if (anchor >= 0) {
    const head = marked.indexOf("]") - 1;
    doc = marked.replace("[", "").replace("]", "");
    selection = EditorSelection.single(anchor, head);
  } else {
    const cursor = marked.indexOf("|");
    doc = marked.replace("|", "");
    selection = EditorSelection.single(cursor);
  }
  return { doc, state: EditorState.create({ doc, selection, extensions: [sql({ dialect: SQLite })] }) };
}

describe("currentStatementOf", () => {
  it.each([
    ["the statement holding the cursor", "SELECT 1; SELECT |2;", "SELECT 2;"],
    ["the earlier statement right after its semicolon", "SELECT 1;|SELECT 2;", "SELECT 1;"],
    ["the next statement from a blank line", "SELECT 1;\n|\nSELECT 2;", "SELECT 2;"],
    ["the last statement without a semicolon", "SELECT 1; SELECT |2", "SELECT 2"],
    ["a semicolon inside a string", "SELECT ';' AS |x; SELECT 2;", "SELECT ';' AS x;"],
    ["a selection across statements, unchanged", "SELECT [1; SEL]ECT 2;", "1; SEL"],
    ["a selection of blanks, unchanged", "SELECT 1;[   ]SELECT 2;", "   "],
  ])("takes %s", (_name, marked, expected) => {
    expect(currentStatementOf(stateOf(marked).state, "draft")).toBe(expected);
  });

  it.each([
    ["trailing blanks", "SELECT 1; SELECT 2;  |  "],
    ["a trailing comment", "SELECT 1; -- done|"],
  ])("falls back to the whole draft after the last statement (%s)", (_name, marked) => {
    const { doc, state } = stateOf(marked);
    expect(currentStatementOf(state, doc)).toBe(doc);
  });

  it("uses the whole draft before the editor exists", () => {
    expect(currentStatementOf(null, "SELECT 1; SELECT 2;")).toBe("SELECT 1; SELECT 2;");
  });
});
