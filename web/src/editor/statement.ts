// Which SQL "Run statement", "Explain" and the run key act on.
import { ensureSyntaxTree, syntaxTree } from "@codemirror/language";
import type { EditorState } from "@codemirror/state";

export interface Span {
  from: number;
  to: number;
}

// Both ends inclusive, and the earlier statement wins a shared boundary; else the first that
// starts after the cursor; null when none qualifies.
export function statementAt(statements: Span[], cursor: number): Span | null {
  return (
    statements.find((s) => s.from <= cursor && cursor <= s.to) ??
    statements.find((s) => s.from >= cursor) ??
    null
  );
}

export function topLevelStatements(state: EditorState): Span[] {
  // Use what the parser has reached; a very long draft may not be parsed to its end yet.
  const tree = ensureSyntaxTree(state, state.doc.length, 50) ?? syntaxTree(state);
  const spans: Span[] = [];
  for (let node = tree.topNode.firstChild; node; node = node.nextSibling) {
    if (node.name === "Statement") spans.push({ from: node.from, to: node.to });
  }
  return spans;
}

export function currentStatementOf(state: EditorState | null | undefined, draft: string): string {
  if (!state) return draft;
  const main = state.selection.main;
  if (!main.empty) return state.sliceDoc(main.from, main.to);
  const span = statementAt(topLevelStatements(state), main.head);
  return span ? state.sliceDoc(span.from, span.to) : draft;
}
