import { describe, expect, it } from "vitest";
import { renderFirstFrame } from "./prerender";

describe("the first frame", () => {
  // Rendered as the build renders it: no window, no storage, no shell.
  it("is the workspace page before its restore, with nothing to report", () => {
    const html = renderFirstFrame().replace(/<!-- -->/g, "");
    for (const text of [
      'class="sql-desktop-header"',
      'aria-label="Explorer"',
      "Open or drop SQLite, CSV/TSV or SQL files here.",
      "Local files. Remote databases.",
      "Connect PostgreSQL / MySQL",
      "Restoring workspace...",
      "0 databases · drafts saved locally",
    ]) {
      expect(html).toContain(text);
    }
    expect(html).not.toContain('role="alert"');
    expect(html).not.toContain('role="tab"');
  });
});
