import { EditorState, type Extension } from "@codemirror/state";

// Refuses, inside the editor, a change that would make the draft longer than the store keeps, so
// the editor never shows text the store does not hold.
export function draftCap(limit: number, onRefused: () => void): Extension {
  return EditorState.transactionFilter.of((tr) => {
    if (!tr.docChanged || tr.newDoc.length <= limit) return tr;
    // Not from inside the filter: the editor is mid-update.
    queueMicrotask(onRefused);
    return [];
  });
}
