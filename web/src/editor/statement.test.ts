import { describe, expect, it } from "vitest";
import { EditorSelection, EditorState } from "@codemirror/state";
import { sql, SQLite } from "@codemirror/lang-sql";
import { currentStatementOf, splitStatements, type Dialect } from "./statement";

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

const TRIGGER =
  "CREATE TRIGGER log_insert AFTER INSERT ON t BEGIN\n  INSERT INTO log VALUES (new.id);\n  UPDATE c SET n = CASE WHEN n IS NULL THEN 1 ELSE n + 1 END;\nEND;";

describe("currentStatementOf", () => {
  it.each([
    ["the statement holding the cursor", "SELECT 1; SELECT |2;", "SELECT 2;"],
    ["the earlier statement right after its semicolon", "SELECT 1;|SELECT 2;", "SELECT 1;"],
    ["the next statement from a blank line", "SELECT 1;\n|\nSELECT 2;", "SELECT 2;"],
    ["the last statement without a semicolon", "SELECT 1; SELECT |2", "SELECT 2"],
    ["the last statement without its trailing comment", "SELECT 1; SELECT |2 -- two\n", "SELECT 2"],
    ["a semicolon inside a string", "SELECT ';' AS |x; SELECT 2;", "SELECT ';' AS x;"],
    ["a semicolon inside a quoted name and comments", 'SELECT "a;b" /* ; */ -- ;\n AS |x; SELECT 2;', 'SELECT "a;b" /* ; */ -- ;\n AS x;'],
    ["a whole trigger from inside its body", TRIGGER.replace("UPDATE", "UP|DATE") + " SELECT 2;", TRIGGER],
    ["the statement after a trigger", `${TRIGGER}\nSELECT |2;`, "SELECT 2;"],
    ["a selection across statements, unchanged", "SELECT [1; SEL]ECT 2;", "1; SEL"],
    ["a selection of blanks, unchanged", "SELECT 1;[   ]SELECT 2;", "   "],
  ])("takes %s", (_name, marked, expected) => {
    expect(currentStatementOf(stateOf(marked).state, "draft")).toBe(expected);
  });

  it.each([
    ["trailing blanks", "SELECT 1; SELECT 2;  |  "],
    ["a trailing comment", "SELECT 1; -- done|"],
    ["a draft of comments only", "-- nothing here\n/* | */"],
  ])("finds no statement after the last one (%s)", (_name, marked) => {
    expect(currentStatementOf(stateOf(marked).state, "draft")).toBeNull();
  });

  it("uses the whole draft before the editor exists", () => {
    expect(currentStatementOf(null, "SELECT 1; SELECT 2;")).toBe("SELECT 1; SELECT 2;");
  });

  it("takes only the statement at the cursor near the end of a 20,000-statement draft", () => {
    const lines = Array.from({ length: 20_000 }, (_, i) => `INSERT INTO t VALUES (${i}, 'row ${i}; kept');`);
    lines[0] = "INSERT INTO audit VALUES ('first');";
    const doc = lines.join("\n");
    const cursor = doc.indexOf("(19990,") + 1;
    const state = EditorState.create({ doc, selection: EditorSelection.single(cursor), extensions: [sql({ dialect: SQLite })] });
    expect(currentStatementOf(state, doc)).toBe("INSERT INTO t VALUES (19990, 'row 19990; kept');");
  });
});

describe("splitStatements by dialect", () => {
  const texts = (text: string, dialect: Dialect) => splitStatements(text, dialect).map((s) => text.slice(s.from, s.to));
  it.each<[string, Dialect, string, string[]]>([
    ["backslash escapes in MySQL strings", "mysql", "SELECT 'it\\'s;'; SELECT 2;", ["SELECT 'it\\'s;';", "SELECT 2;"]],
    ["MySQL hash comments", "mysql", "SELECT 1; # a; b\nSELECT 2;", ["SELECT 1;", "SELECT 2;"]],
    ["a MySQL procedure with IF and a labelled loop", "mysql",
      "CREATE PROCEDURE p() BEGIN IF x THEN SET y = 1; END IF; l: LOOP LEAVE l; END LOOP l; END; SELECT 2;",
      ["CREATE PROCEDURE p() BEGIN IF x THEN SET y = 1; END IF; l: LOOP LEAVE l; END LOOP l; END;", "SELECT 2;"]],
    ["PostgreSQL dollar quotes", "postgres",
      "CREATE FUNCTION f() RETURNS int AS $body$ BEGIN RETURN 1; END; $body$ LANGUAGE plpgsql; SELECT $1;",
      ["CREATE FUNCTION f() RETURNS int AS $body$ BEGIN RETURN 1; END; $body$ LANGUAGE plpgsql;", "SELECT $1;"]],
    ["PostgreSQL E strings", "postgres", "SELECT E'a\\';b'; SELECT 2;", ["SELECT E'a\\';b';", "SELECT 2;"]],
    ["SQLite bracketed names", "sqlite", "SELECT [a;b] FROM t; SELECT 2;", ["SELECT [a;b] FROM t;", "SELECT 2;"]],
    ["a transaction's BEGIN and END", "sqlite", "BEGIN; SELECT 1; END;", ["BEGIN;", "SELECT 1;", "END;"]],
    ["empty statements", "sqlite", ";; SELECT 1;;", ["SELECT 1;"]],
  ])("keeps %s", (_name, dialect, text, expected) => {
    expect(texts(text, dialect)).toEqual(expected);
  });
});
