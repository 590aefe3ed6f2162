// Loaded on demand: CodeMirror is the largest part of the page.
import { useMemo } from "react";
import CodeMirror, { EditorView, keymap } from "@uiw/react-codemirror";
import { Prec } from "@codemirror/state";
import { syntaxHighlighting } from "@codemirror/language";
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
  const extensions = useMemo(() => {
    const dialect = kind === "postgres" ? PostgreSQL : kind === "mysql" ? MySQL : SQLite;
    return [
      sql({ dialect, schema, upperCaseKeywords: true }),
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
        ]),
      ),
    ];
  }, [kind, schema, label, dark, onRunKey, onRefused]);
  return (
    <CodeMirror
      value={value}
      height="100%"
      theme={dark ? darkTheme : "light"}
      readOnly={readOnly}
      placeholder={`Write ${label} SQL here. Nothing runs until you press Run.`}
      basicSetup={{ lineNumbers: true, foldGutter: true, autocompletion: true }}
      extensions={extensions}
      onChange={onChange}
      onCreateEditor={(view) => onView(view)}
    />
  );
}
