import { describe, expect, it } from "vitest";
import type { Cell, ResultSet } from "../lib/types";
import type { TabResult } from "../store/workspace";
import {
  cellCopy,
  cellText,
  cellTooltip,
  exportedNotice,
  exportOffered,
  footerText,
  nextOffset,
  pagingOffered,
  previousOffset,
  summary,
} from "./results";

const set = (extra: Partial<ResultSet> = {}): ResultSet => ({
  sql: "select * from t",
  columns: ["a"],
  rows: [],
  truncated: false,
  truncatedCells: false,
  affected: 0,
  readonly: true,
  ...extra,
});
const rows = (n: number): Cell[][] => Array.from({ length: n }, () => [{ kind: "integer", value: "1" }]);
const entry = (sets: ResultSet[], offset = 0): TabResult => ({
  query: "select * from t",
  source: "db",
  offset,
  result: { sets, elapsedMs: 12, autocommit: true, revision: 1 },
});

describe("cells", () => {
  it.each<[Cell, string, string, string]>([
    [{ kind: "null", value: null }, "NULL", "NULL", "Copy null cell: NULL"],
    [{ kind: "blob", value: "AAE=" }, "base64: AAE=", "AAE=", "Copy blob cell: AAE="],
    [{ kind: "integer", value: "42" }, "42", "42", "Copy integer cell: 42"],
    [{ kind: "text", value: "" }, "", "", "Copy text cell: "],
  ])("%j shows %j and copies %j", (cell, shown, copied, tooltip) => {
    expect([cellText(cell), cellCopy(cell), cellTooltip(cell)]).toEqual([shown, copied, tooltip]);
  });
});

describe("summary and footer", () => {
  it.each([
    [entry([]), undefined, "12 ms · 0 rows shown"],
    [entry([set({ affected: 5, readonly: false, columns: [] })]), 0, "12 ms · 0 rows shown · 5 affected"],
    [entry([set({ rows: rows(3) })]), 0, "12 ms · 3 rows shown"],
  ])("summarises %#", (e, index, text) => {
    expect(summary(e, index === undefined ? undefined : e.result.sets[index])).toBe(text);
  });

  it("tells the end of a result from a cut one", () => {
    expect(footerText(set())).toBe("End of result.");
    expect(footerText(set({ truncated: true, truncatedCells: true }))).toBe(
      "More rows available or preview size limit reached. Some cells are truncated; export for complete values.",
    );
  });
});

describe("paging and export", () => {
  it.each([
    ["a page cut at 120 rows", entry([set({ truncated: true, rows: rows(120) })], 0), null, 120],
    ["a later page", entry([set({ truncated: true, rows: rows(200) })], 150), 0, 350],
    ["the last page", entry([set({ rows: rows(7) })], 400), 200, null],
    ["a truncated page without rows", entry([set({ truncated: true })], 0), null, null],
  ])("%s", (_name, e, previous, next) => {
    expect(previousOffset(e)).toBe(previous);
    expect(nextOffset(e, e.result.sets[0]!)).toBe(next);
  });

  it("pages only a single read-only set and exports only read-only sets with columns", () => {
    expect(pagingOffered(entry([set(), set()]))).toBe(false);
    expect(pagingOffered(entry([set({ readonly: false })]))).toBe(false);
    expect(pagingOffered(entry([set({ columns: [] })]))).toBe(true);
    expect([set(), set({ columns: [] }), set({ readonly: false }), undefined].map(exportOffered)).toEqual([true, false, false, false]);
  });

  it("groups the exported row count", () => {
    expect(exportedNotice(1234, "json", "en-US")).toBe("Exported 1,234 rows to JSON.");
    expect(exportedNotice(3, "csv", "en-US")).toBe("Exported 3 rows to CSV.");
  });
});
