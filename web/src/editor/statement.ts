// Which SQL "Run statement", "Explain" and the run key act on.
//
// The draft is split lexically, not through the editor's syntax tree: the tree of a long draft
// may not reach the cursor yet, and it cuts a trigger's body at its first inner semicolon.
import type { EditorState } from "@codemirror/state";

export interface Span {
  from: number;
  to: number;
}

// "sqlite" also stands for a tab without a database, as the editor's dialect does.
export type Dialect = "sqlite" | "postgres" | "mysql";

export const dialectOf = (kind: string | undefined): Dialect =>
  kind === "postgres" ? "postgres" : kind === "mysql" ? "mysql" : "sqlite";

// Both ends inclusive, and the earlier statement wins a shared boundary; else the first that
// starts after the cursor; null when none qualifies.
export function statementAt(statements: Span[], cursor: number): Span | null {
  return (
    statements.find((s) => s.from <= cursor && cursor <= s.to) ??
    statements.find((s) => s.from >= cursor) ??
    null
  );
}

const isSpace = (c: string) => c === " " || c === "\t" || c === "\n" || c === "\r" || c === "\f" || c === "\v";
const isWordStart = (c: string) => /[A-Za-z_\u0080-\uffff]/.test(c);
const isWordPart = (c: string) => /[A-Za-z0-9_$\u0080-\uffff]/.test(c);

// The object kinds whose CREATE holds a BEGIN ... END body with semicolons inside, by dialect.
// PostgreSQL's bodies are dollar quotes, except a routine's BEGIN ATOMIC block.
const BLOCK_OWNERS: Record<Dialect, Set<string>> = {
  sqlite: new Set(["TRIGGER"]),
  postgres: new Set(["FUNCTION", "PROCEDURE"]),
  mysql: new Set(["TRIGGER", "PROCEDURE", "FUNCTION", "EVENT"]),
};
// Words between CREATE and the object kind.
const CREATE_PREFIX = new Set(["OR", "REPLACE", "TEMP", "TEMPORARY", "IF", "NOT", "EXISTS", "DEFINER", "CURRENT_USER"]);
// After these, BEGIN or END is a name or a value (a column called begin), never a block.
const NAME_BEFORE = new Set([
  ",", "(", ".", "=", "<", ">", "!", "+", "-", "*", "/", "%", "|", "&", "@", "^", "~",
  "SELECT", "WHERE", "SET", "BY", "AND", "OR", "NOT", "ON", "FROM", "JOIN", "INTO", "UPDATE", "TABLE",
  "AS", "WHEN", "IS", "IN", "LIKE", "BETWEEN", "RETURN", "DISTINCT", "HAVING", "USING", "FOLLOWS",
  "PRECEDES", "OF", "EXISTS",
]);
// MySQL's "END IF", "END LOOP", ... close constructs that were never counted as openers.
const END_SUFFIXES = new Set(["IF", "LOOP", "WHILE", "REPEAT"]);
const DOLLAR_TAG = /^\$(?:[A-Za-z_][A-Za-z0-9_]*)?\$/;
// End of the quoted text that starts at `i` with the quote `q` (past the closing quote, or the
// end of the text). A doubled quote escapes everywhere; `backslash` also takes backslash escapes.
function quotedEnd(text: string, i: number, q: string, backslash: boolean): number {
  let j = i + 1;
  while (j < text.length) {
    const d = text[j]!;
    if (backslash && d === "\\") j += 2;
    else if (d === q) {
      if (text[j + 1] !== q) return j + 1;
      j += 2;
    } else j++;
  }
  return text.length;
}

// Top-level statements of `text`, from the first token through the terminating semicolon (the
// last one may lack it); blanks and comments between statements belong to none. Stops after the
// first statement that ends at or after `until`, so a run near the top of a long draft reads
// only what it needs.
export function splitStatements(text: string, dialect: Dialect = "sqlite", until = Infinity): Span[] {
  const spans: Span[] = [];
  const n = text.length;
  let i = 0;
  let start = -1; // first token of the current statement
  let tokenEnd = 0; // end of its last token so far
  let header = false; // between CREATE and its object kind
  let definer = false; // inside MySQL's DEFINER = user@host
  let blockAllowed = false;
  let depth = 0; // open BEGIN/CASE blocks inside a trigger or routine body
  let pendingEnd = false; // an END was read; the next word tells whether it closes a block
  let prev = ""; // the statement's previous token: a word in upper case or a punctuation mark
  let kindAt = -1; // where the object kind's word ends: the object's name follows it
  const owners = BLOCK_OWNERS[dialect];

  const settleEnd = () => {
    if (pendingEnd) {
      pendingEnd = false;
      depth--;
    }
  };
  const opensBlock = (at: number) => {
    if (NAME_BEFORE.has(prev) || kindAt === tokenEnd) return false;
    // SQLite's trigger body is the only block; PostgreSQL's is BEGIN ATOMIC.
    if (dialect === "sqlite") return depth === 0;
    if (dialect === "postgres") return /^\s+ATOMIC\b/i.test(text.slice(at, at + 32));
    return true;
  };
  const word = (upper: string, at: number) => {
    if (pendingEnd) {
      pendingEnd = false;
      if (END_SUFFIXES.has(upper)) return;
      depth--;
      if (upper === "CASE") return;
    }
    if (prev === "") {
      header = upper === "CREATE";
      return;
    }
    if (header) {
      if (owners.has(upper)) {
        header = definer = false;
        blockAllowed = true;
        kindAt = at;
      } else if (upper === "DEFINER" && dialect === "mysql") definer = true;
      else if (!CREATE_PREFIX.has(upper) && !(definer && (prev === "=" || prev === "@"))) header = definer = false;
      return;
    }
    if (!blockAllowed) return;
    if (upper === "BEGIN" && opensBlock(at)) depth++;
    else if (upper === "CASE" && depth > 0) depth++;
    else if (upper === "END" && depth > 0 && !NAME_BEFORE.has(prev)) pendingEnd = true;
  };

  while (i < n) {
    const c = text[i]!;
    const next = text[i + 1] ?? "";
    if (isSpace(c)) {
      i++;
      continue;
    }
    // Comments: between statements they belong to none, inside one they are part of it.
    if ((c === "-" && next === "-") || (c === "#" && dialect === "mysql")) {
      const eol = text.indexOf("\n", i);
      i = eol < 0 ? n : eol + 1;
      continue;
    }
    if (c === "/" && next === "*") {
      const close = text.indexOf("*/", i + 2);
      i = close < 0 ? n : close + 2;
      continue;
    }
    if (start < 0) {
      if (c === ";") {
        i++;
        continue;
      }
      start = i;
      header = definer = blockAllowed = pendingEnd = false;
      depth = 0;
      kindAt = -1;
      prev = "";
    }
    if (c === ";") {
      settleEnd();
      i++;
      tokenEnd = i;
      prev = ";";
      if (depth > 0) continue;
      spans.push({ from: start, to: i });
      start = -1;
      if (i >= until) return spans;
      continue;
    }
    if (isWordStart(c)) {
      let j = i + 1;
      while (j < n && isWordPart(text[j]!)) j++;
      const upper = text.slice(i, j).toUpperCase();
      word(upper, j);
      prev = upper;
      i = tokenEnd = j;
      continue;
    }
    settleEnd();
    if (c === "'" || c === '"' || c === "`") {
      // MySQL and PostgreSQL's E'...' strings take backslash escapes.
      const before = text[i - 1] ?? "";
      const backslash =
        dialect === "mysql" || (dialect === "postgres" && c === "'" && (before === "E" || before === "e") && !isWordPart(text[i - 2] ?? ""));
      i = quotedEnd(text, i, c, backslash);
    } else if (c === "[" && dialect === "sqlite") {
      const close = text.indexOf("]", i + 1);
      i = close < 0 ? n : close + 1;
    } else if (c === "$" && dialect === "postgres" && DOLLAR_TAG.test(text.slice(i, i + 64))) {
      const tag = DOLLAR_TAG.exec(text.slice(i, i + 64))![0];
      const close = text.indexOf(tag, i + tag.length);
      i = close < 0 ? n : close + tag.length;
    } else i++;
    prev = c;
    tokenEnd = i;
  }
  if (start >= 0) spans.push({ from: start, to: tokenEnd });
  return spans;
}

// The SQL to act on: the selection as it stands, else the statement at the cursor. With no
// statement at or after the cursor (it stands after the last one) or no editor yet, the whole
// draft is meant.
export function currentStatementOf(state: EditorState | null | undefined, draft: string, dialect: Dialect = "sqlite"): string {
  if (!state) return draft;
  const main = state.selection.main;
  if (!main.empty) return state.sliceDoc(main.from, main.to);
  const text = state.doc.toString();
  const span = statementAt(splitStatements(text, dialect, main.head), main.head);
  return span ? text.slice(span.from, span.to) : text;
}
