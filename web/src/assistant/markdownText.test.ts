import { describe, expect, it } from "vitest";
import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { MarkdownText } from "./MarkdownText";

const html = (text: string) => renderToStaticMarkup(createElement(MarkdownText, { text }));

describe("links in model answers", () => {
  it.each([
    ["javascript:", "[run](javascript:alert(1))"],
    ["data:", "[see](data:text/html;base64,PHA+)"],
    ["file:", "[open](file:///etc/passwd)"],
    ["our own scheme", "[page](cvw://localhost/admin)"],
  ])("shows a neutralised %s link as plain text", (_name, text) => {
    const out = html(text);
    expect(out).not.toContain("<a");
    expect(out).toMatch(/<span class="sql-desktop-chat-inert-link">(run|see|open|page)<\/span>/);
  });

  it("keeps a web link a link that opens outside", () => {
    expect(html("[docs](https://example.com/a)")).toContain('<a href="https://example.com/a" target="_blank" rel="noopener noreferrer">docs</a>');
  });
});
