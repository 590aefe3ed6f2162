// Syntax colours of the dark editor: the editor's default style is made for a light background
// (its keywords reach 1.89:1 on the dark one).
import { HighlightStyle } from "@codemirror/language";
import { tags as t } from "@lezer/highlight";

export const DARK_BACKGROUND = "#121315";

export const DARK_SYNTAX = {
  keyword: "#c4a7ff",
  string: "#9fd89f",
  number: "#f5b26b",
  atom: "#ff9ecf",
  typeName: "#7dd3c0",
  quoted: "#e6c07b",
  comment: "#9aa3ae",
  operator: "#d4d8de",
  invalid: "#ff8a8a",
} as const;

export const darkHighlightStyle = HighlightStyle.define(
  [
    { tag: t.keyword, color: DARK_SYNTAX.keyword },
    { tag: [t.string, t.regexp], color: DARK_SYNTAX.string },
    { tag: [t.number, t.integer, t.float], color: DARK_SYNTAX.number },
    { tag: [t.bool, t.null, t.atom], color: DARK_SYNTAX.atom },
    { tag: [t.typeName, t.standard(t.name)], color: DARK_SYNTAX.typeName },
    { tag: [t.special(t.string), t.special(t.name), t.labelName], color: DARK_SYNTAX.quoted },
    { tag: [t.lineComment, t.blockComment, t.comment], color: DARK_SYNTAX.comment, fontStyle: "italic" },
    { tag: [t.operator, t.punctuation, t.bracket], color: DARK_SYNTAX.operator },
    { tag: t.invalid, color: DARK_SYNTAX.invalid },
  ],
  { themeType: "dark" },
);
