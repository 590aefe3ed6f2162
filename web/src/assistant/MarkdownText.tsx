// Model output is untrusted: no raw HTML, no images fetched from anywhere, links opened outside
// through the page's link handling (target _blank).
import { memo, type ReactNode } from "react";
import ReactMarkdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import { highlightCode, classHighlighter } from "@lezer/highlight";
import { sql, SQLite } from "@codemirror/lang-sql";

const sqlParser = sql({ dialect: SQLite }).language.parser;

function highlighted(code: string, language: string): ReactNode {
  if (!/^(sql|sqlite|postgres|postgresql|mysql|pgsql)$/i.test(language)) return code;
  const out: ReactNode[] = [];
  let key = 0;
  highlightCode(
    code,
    sqlParser.parse(code),
    classHighlighter,
    (text, classes) => out.push(classes ? <span key={key++} className={classes}>{text}</span> : text),
    () => out.push("\n"),
  );
  return out;
}

const components: Components = {
  // A link safeUrl emptied is plain text: it must not look like something to click.
  a: ({ href, children, title }) =>
    href ? (
      <a href={href} title={title} target="_blank" rel="noopener noreferrer">
        {children}
      </a>
    ) : (
      <span className="sql-desktop-chat-inert-link">{children}</span>
    ),
  img: ({ alt }) => <span>{alt ?? ""}</span>,
  code: ({ className, children }) => {
    const language = /language-([\w-]+)/.exec(className ?? "")?.[1];
    const text = String(children ?? "");
    if (!language) return <code className={className}>{children}</code>;
    return <code className={className}>{highlighted(text.replace(/\n$/, ""), language)}</code>;
  },
};

// Only web and mail links survive; anything else (javascript:, data:, file:) becomes inert.
export function safeUrl(url: string): string {
  const trimmed = url.trim();
  if (/^(https?:|mailto:)/i.test(trimmed)) return trimmed;
  if (/^[a-z][a-z0-9+.-]*:/i.test(trimmed)) return "";
  return trimmed;
}

export const MarkdownText = memo(function MarkdownText({ text }: { text: string }) {
  return (
    <div className="sql-desktop-chat-markdown">
      <ReactMarkdown remarkPlugins={[remarkGfm]} components={components} skipHtml urlTransform={safeUrl}>
        {text}
      </ReactMarkdown>
    </div>
  );
});
