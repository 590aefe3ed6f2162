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
    ["the only statement's trailing comment", "select 41 + 1 -- the answer|"],
    ["a blank line after the only statement", "select 41 + 1;\n\n|"],
    ["a draft of comments only", "-- nothing here\n/* | */"],
  ])("takes the whole draft after the last statement (%s)", (_name, marked) => {
    const { doc, state } = stateOf(marked);
    expect(currentStatementOf(state, doc)).toBe(doc);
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

// A draft's statements with "|" before each one: the cursor stands in turn at each mark, and
// exactly the text up to the next mark (trimmed) is the statement taken.
describe("only the object kind of a CREATE opens a body", () => {
  const EVENTS = [
    "|CREATE VIEW upcoming AS SELECT * FROM event WHERE begin > date('now');\n|DELETE FROM event WHERE begin < '2020-01-01';\n|SELECT count(*) FROM event;",
    "|CREATE INDEX event_begin ON event(begin);\n|DELETE FROM event WHERE begin < '2020-01-01';\n|SELECT count(*) FROM event;",
  ];
  it.each<[string, Dialect, string]>([
    ["a view over a table called event with a column begin", "sqlite", EVENTS[0]!],
    ["an index on event(begin)", "sqlite", EVENTS[1]!],
    ["a view over event in PostgreSQL", "postgres", EVENTS[0]!],
    ["an index on event(begin) in MySQL", "mysql", EVENTS[1]!],
    ["tables called trigger, event and begin", "mysql",
      "|CREATE TABLE `trigger` (begin INT, end INT);\n|CREATE TABLE event (id INT, begin DATE);\n|INSERT INTO begin SELECT begin, end FROM event;\n|SELECT 1;"],
    ["a SQLite trigger on event that sets begin", "sqlite",
      "|CREATE TEMP TRIGGER IF NOT EXISTS stamp AFTER UPDATE OF begin ON event BEGIN\n  UPDATE event SET begin = new.begin WHERE id = new.id;\n  SELECT CASE WHEN new.begin IS NULL THEN 0 ELSE 1 END;\nEND;\n|SELECT begin FROM event;"],
    ["a SQLite trigger called begin", "sqlite", "|CREATE TRIGGER begin AFTER INSERT ON begin BEGIN DELETE FROM q; END;\n|SELECT 2;"],
    ["a MySQL trigger with a definer that sets begin", "mysql",
      "|CREATE DEFINER=`admin`@`%` TRIGGER stamp BEFORE INSERT ON event FOR EACH ROW BEGIN\n  SET NEW.begin = NOW();\n  IF NEW.end IS NULL THEN SET NEW.end = NEW.begin; END IF;\nEND;\n|SELECT 2;"],
    ["a MySQL procedure after CREATE OR REPLACE DEFINER = CURRENT_USER", "mysql",
      "|CREATE OR REPLACE DEFINER = CURRENT_USER() PROCEDURE p() BEGIN SELECT begin, end FROM event; BEGIN END; END;\n|SELECT 2;"],
    ["a MySQL function whose body is one statement", "mysql",
      "|CREATE FUNCTION first_begin() RETURNS DATE RETURN (SELECT min(begin) FROM event);\n|DELETE FROM event;\n|SELECT 2;"],
    ["a MySQL event whose body is one statement", "mysql",
      "|CREATE EVENT IF NOT EXISTS purge ON SCHEDULE EVERY 1 DAY DO DELETE FROM event WHERE begin < NOW();\n|SELECT 2;"],
    ["a MySQL event with a block", "mysql",
      "|CREATE EVENT purge ON SCHEDULE EVERY 1 DAY DO BEGIN DELETE FROM event; DELETE FROM log; END;\n|SELECT 2;"],
    ["a PostgreSQL trigger, which has no body", "postgres",
      "|CREATE OR REPLACE TRIGGER stamp BEFORE INSERT ON event FOR EACH ROW EXECUTE FUNCTION stamp();\n|DELETE FROM event;\n|SELECT 2;"],
    ["a PostgreSQL event trigger", "postgres", "|CREATE EVENT TRIGGER log_ddl ON ddl_command_end EXECUTE FUNCTION log_ddl();\n|SELECT 2;"],
    ["a PostgreSQL BEGIN ATOMIC body", "postgres",
      "|CREATE FUNCTION n() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT begin FROM event; SELECT CASE WHEN true THEN 1 END; END;\n|SELECT 2;"],
    ["a PostgreSQL function that is not atomic", "postgres",
      "|CREATE FUNCTION f(begin int) RETURNS int LANGUAGE sql RETURN begin + 1;\n|BEGIN;\n|SELECT 2;\n|END;"],
  ])("%s", (_name, dialect, marked) => {
    const doc = marked.replaceAll("|", "");
    const marks: number[] = [];
    for (let i = 0, seen = 0; i < marked.length; i++) if (marked[i] === "|") marks.push(i - seen++);
    const expected = marks.map((from, k) => doc.slice(from, marks[k + 1] ?? doc.length).trim());
    expect(splitStatements(doc, dialect).map((s) => doc.slice(s.from, s.to))).toEqual(expected);
    // The cursor inside each statement, just after its first word, takes that statement alone.
    for (const [k, from] of marks.entries()) {
      const state = EditorState.create({ doc, selection: EditorSelection.single(from + 3) });
      expect(currentStatementOf(state, doc, dialect)).toBe(expected[k]);
    }
  });
});
