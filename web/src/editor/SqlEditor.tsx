// Loaded on demand: CodeMirror is the largest part of the page.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import CodeMirror, { EditorView, keymap } from "@uiw/react-codemirror";
import { Compartment, EditorState, Prec } from "@codemirror/state";
import { syntaxHighlighting } from "@codemirror/language";
import {
  acceptCompletion,
  autocompletion,
  completionStatus,
  currentCompletions,
  selectedCompletionIndex,
  setSelectedCompletion,
} from "@codemirror/autocomplete";
import { MySQL, PostgreSQL, sql, SQLite } from "@codemirror/lang-sql";
import { engineLabel } from "../lib/client";
import { QUERY_LIMIT } from "../store/workspace";
import { draftCap } from "./draftCap";
import { DARK_BACKGROUND, darkHighlightStyle } from "./darkHighlight";

const darkTheme = EditorView.theme(
  {
    "&": { backgroundColor: DARK_BACKGROUND, fontFamily: "monospace" },
    ".cm-content, .cm-scroller": { fontFamily: "monospace" },
    ".cm-gutters": { backgroundColor: DARK_BACKGROUND, color: "#747b86", borderColor: "transparent" },
    ".cm-activeLine": { backgroundColor: "rgba(148, 163, 184, 0.08)" },
    "&.cm-focused .cm-selectionBackground, .cm-selectionBackground, ::selection": {
      backgroundColor: "rgba(148, 163, 184, 0.32)",
    },
    ".cm-selectionMatch": { backgroundColor: "rgba(148, 163, 184, 0.22)" },
  },
  { dark: true },
);

// The editor rebuilds its whole configuration whenever one of these props changes identity, so
// they stay the same from one render of the page to the next.
const BASIC_SETUP = { lineNumbers: true, foldGutter: true, autocompletion: false, completionKeymap: false };

// Completion offers, but typing never takes an entry by itself: nothing is chosen when the list
// opens, so Enter is a line break unless the user picked an entry with the arrow keys. Tab takes
// the chosen entry, or the first one.
const completion = autocompletion({ selectOnOpen: false });
const takeCompletion = (view: EditorView) => {
  if (completionStatus(view.state) !== "active" || currentCompletions(view.state).length === 0) return false;
  if (selectedCompletionIndex(view.state) === null) view.dispatch({ effects: setSelectedCompletion(0) });
  acceptCompletion(view);
  return true;
};

export interface SqlEditorProps {
  value: string;
  kind: string | undefined;
  schema: Record<string, string[]>;
  readOnly: boolean;
  dark: boolean;
  labelledBy: string;
  onChange: (text: string) => void;
  onRefused: () => void;
  onRunKey: () => void;
  onView: (view: EditorView | null) => void;
}

export default function SqlEditor({ value, kind, schema, readOnly, dark, onChange, onRefused, onRunKey, onView }: SqlEditorProps) {
  const label = engineLabel(kind);
  const latest = useRef({ onChange, onView, readOnly });
  latest.current = { onChange, onView, readOnly };
  const changed = useCallback((text: string) => latest.current.onChange(text), []);
  const view = useRef<EditorView | null>(null);
  const created = useCallback((created: EditorView) => {
    view.current = created;
    latest.current.onView(created);
  }, []);
  // Read-only follows the page's busy flag, twice a run: only its own part is reconfigured.
  const [locked] = useState(() => new Compartment());
  useEffect(() => {
    view.current?.dispatch({ effects: locked.reconfigure(EditorState.readOnly.of(readOnly)) });
  }, [locked, readOnly]);
  const extensions = useMemo(() => {
    const dialect = kind === "postgres" ? PostgreSQL : kind === "mysql" ? MySQL : SQLite;
    return [
      locked.of(EditorState.readOnly.of(latest.current.readOnly)),
      sql({ dialect, schema, upperCaseKeywords: true }),
      completion,
      draftCap(QUERY_LIMIT, onRefused),
      ...(dark ? [syntaxHighlighting(darkHighlightStyle)] : []),
      EditorView.contentAttributes.of({ "aria-label": `${label} query editor` }),
      Prec.highest(
        keymap.of([
          {
            key: "Mod-Enter",
            run: () => {
              onRunKey();
              return true;
            },
          },
          { key: "Tab", run: takeCompletion },
        ]),
      ),
    ];
  }, [kind, schema, label, dark, onRunKey, onRefused, locked]);
  return (
    <CodeMirror
      value={value}
      height="100%"
      theme={dark ? darkTheme : "light"}
      placeholder={`Write ${label} SQL here. Nothing runs until you press Run.`}
      basicSetup={BASIC_SETUP}
      extensions={extensions}
      onChange={changed}
      onCreateEditor={created}
    />
  );
}
