import { describe, expect, it } from "vitest";
import {
  DRAFT_INVALID,
  DRAFT_INVALID_KEPT,
  defaultTableName,
  editFits,
  footerText,
  importColumnsFor,
  importedTableQuery,
  nextSort,
  parseCsvRecovery,
  serializeCsvRecovery,
  shownRows,
  utf8Length,
  withEdit,
  type SortState,
} from "./csvView";
import type { CsvPreview } from "./types";

const page = (rows: string[][], extra: Partial<CsvPreview> = {}): CsvPreview => ({
  columns: (rows[0] ?? ["a"]).map((_, i) => `c${i}`),
  rows,
  inferredTypes: (rows[0] ?? ["a"]).map(() => "TEXT"),
  hasMore: false,
  delimiter: ",",
  fingerprint: "1:1",
  ...extra,
});
const none: SortState = { column: null, descending: false };
const asc: SortState = { column: 0, descending: false };
const desc: SortState = { column: 0, descending: true };
const column = (values: string[]) => page(values.map((v, i) => [v, String(i)]));
const order = (values: string[], sort: SortState) =>
  shownRows(column(values), [], 0, "", sort, "en").map((r) => r.cells[0]);

describe("sorting a column", () => {
  it.each([
    ["numbers, text and a blank", ["10", "9", "abc", ""], asc, ["", "9", "10", "abc"]],
    ["the same, descending", ["10", "9", "abc", ""], desc, ["abc", "10", "9", ""]],
    ["999 against 1e3 and 5x", ["5x", "1e3", "999"], asc, ["999", "1e3", "5x"]],
    ["the mixed column from any start", ["999", "5x", "1e3"], asc, ["999", "1e3", "5x"]],
    ["text with numeric runs, case and accents ignored", ["file10", "File2", "éa", "eb"], asc, ["éa", "eb", "File2", "file10"]],
    ["blank and white space before numbers", ["3", " ", "-1", ""], asc, ["", " ", "-1", "3"]],
    ["Infinity and hex", ["Infinity", "0x10", "2"], asc, ["2", "0x10", "Infinity"]],
  ])("%s", (_name, values, sort, expected) => {
    expect(order(values, sort)).toEqual(expected);
  });

  it("keeps page order for equal cells in both directions", () => {
    const p = page([["b", "first"], ["a", "x"], ["B", "second"], ["b", "third"]]);
    for (const sort of [asc, desc]) {
      const rows = shownRows(p, [], 0, "", sort, "en").filter((r) => r.cells[0]?.toLowerCase() === "b");
      expect(rows.map((r) => r.cells[1])).toEqual(["first", "second", "third"]);
    }
  });

  it("treats a missing cell as empty", () => {
    const p = page([["1"], ["2"]]);
    expect(shownRows(p, [], 0, "", { column: 5, descending: false }).map((r) => r.index)).toEqual([0, 1]);
  });

  it.each([
    [none, 2, { column: 2, descending: false }],
    [{ column: 2, descending: false }, 2, { column: 2, descending: true }],
    [{ column: 2, descending: true }, 2, { column: 2, descending: false }],
    [{ column: 1, descending: false }, 2, { column: 2, descending: false }],
  ])("header click from %j on column %i", (from, col, to) => {
    expect(nextSort(from, col)).toEqual(to);
  });
});

describe("filtering a page", () => {
  const p = page([["xAby", "1"], ["zz", "AB"], ["none", "q"]]);
  it.each([
    ["a padded mixed-case needle", "  Ab ", [0, 1]],
    ["an empty needle", "   ", [0, 1, 2]],
    ["no match", "ba", []],
  ])("%s", (_name, filter, indexes) => {
    expect(shownRows(p, [], 0, filter, none, "en").map((r) => r.index)).toEqual(indexes);
  });

  it("filters and sorts the edited text, keeping each row's page index", () => {
    const rows = shownRows(p, [{ row: 12, column: 0, value: "aaa-ab" }], 10, "ab", asc, "en");
    expect(rows.map((r) => [r.index, r.cells[0]])).toEqual([[2, "aaa-ab"], [0, "xAby"], [1, "zz"]]);
  });
});

describe("the edit list", () => {
  it("keeps one entry per cell, the newest last", () => {
    let edits = withEdit([], { row: 0, column: 0, value: "a" });
    edits = withEdit(edits, { row: 0, column: 1, value: "b" });
    edits = withEdit(edits, { row: 0, column: 0, value: "c" });
    expect(edits).toEqual([{ row: 0, column: 1, value: "b" }, { row: 0, column: 0, value: "c" }]);
  });

  it.each([
    ["32,768 ASCII characters", "a".repeat(32768), true],
    ["one more", "a".repeat(32769), false],
    ["16,384 two-byte characters", "é".repeat(16384), true],
    ["16,385 two-byte characters", "é".repeat(16385), false],
    ["8,192 emoji (four bytes each)", "😀".repeat(8192), true],
    ["32,768 three-byte characters", "€".repeat(32768), false],
  ])("limits %s by UTF-8 bytes", (_name, value, fits) => {
    expect(editFits(value)).toBe(fits);
  });

  it("shows the edits on the page at its offset and keeps the other rows' cells as they came", () => {
    const p = page([["a", "b"], ["c", "d"], ["e", "f"]]);
    const rows = shownRows(p, [{ row: 201, column: 1, value: "D" }], 200, "", none, "en");
    expect(rows.map((r) => r.cells)).toEqual([["a", "b"], ["c", "D"], ["e", "f"]]);
    // The grid renders a row again only when its cells are a new list.
    expect(rows[0]!.cells).toBe(p.rows[0]);
    expect(rows[1]!.cells).not.toBe(p.rows[1]);
    expect(p.rows[1]).toEqual(["c", "d"]);
  });

  it("counts a lone surrogate as three bytes", () => {
    expect(utf8Length("\ud800x")).toBe(4);
  });
});

describe("the edit recovery record", () => {
  const good = { options: { delimiter: "\t", header: false }, edits: [{ row: -1, column: 2, value: "x" }], fingerprint: "3:4" };
  const text = (patch: Record<string, unknown>) => JSON.stringify({ ...good, ...patch });

  it.each([null, undefined, ""])("restores nothing from %j", (value) => {
    expect(parseCsvRecovery(value)).toBeNull();
  });

  it("loads a valid record, negative positions included", () => {
    expect(parseCsvRecovery(JSON.stringify(good))).toEqual(good);
  });

  it.each([
    ["JSON null", "null", DRAFT_INVALID],
    ["a number", "7", DRAFT_INVALID],
    ["a text", '"x"', DRAFT_INVALID],
    ["a list", "[]", DRAFT_INVALID],
    ["the word tab as delimiter", text({ options: { delimiter: "tab", header: true } }), DRAFT_INVALID_KEPT],
    ["a header that is not a boolean", text({ options: { delimiter: ",", header: "yes" } }), DRAFT_INVALID_KEPT],
    ["no options", text({ options: null }), DRAFT_INVALID_KEPT],
    ["a numeric fingerprint", text({ fingerprint: 1 }), DRAFT_INVALID_KEPT],
    ["edits that are not a list", text({ edits: {} }), DRAFT_INVALID_KEPT],
    ["a null edit", text({ edits: [null] }), DRAFT_INVALID_KEPT],
    ["a fractional row", text({ edits: [{ row: 1.5, column: 0, value: "" }] }), DRAFT_INVALID_KEPT],
    ["a row beyond 2^53 - 1", text({ edits: [{ row: 2 ** 53, column: 0, value: "" }] }), DRAFT_INVALID_KEPT],
    ["a numeric value", text({ edits: [{ row: 0, column: 0, value: 1 }] }), DRAFT_INVALID_KEPT],
  ])("refuses %s", (_name, value, message) => {
    expect(() => parseCsvRecovery(value)).toThrow(new Error(message));
  });

  it("writes compact JSON with members in their order", () => {
    const record = { fingerprint: "f", edits: [{ value: "v", column: 1, row: 2 }], options: { delimiter: ",", header: true } };
    expect(serializeCsvRecovery(record)).toBe(
      '{"options":{"delimiter":",","header":true},"edits":[{"row":2,"column":1,"value":"v"}],"fingerprint":"f"}',
    );
  });
});

describe("page texts and import defaults", () => {
  it.each([
    [0, page([["a"], ["b"]]), "Preview: 1–2."],
    [150, page([["a"]]), "Preview: 151–151."],
    [0, page([]), "Preview: 0–0."],
    [200, null, "Preview: 200–200."],
  ])("footer at offset %i", (offset, p, start) => {
    expect(footerText(offset, p)).toBe(`${start} Sorting/filtering apply to this page only. Import for full-file SQL operations.`);
  });

  it.each([
    ["sales 2024.csv", "sales_2024"],
    ["archive.tar.csv", "archive_tar"],
    ["données.csv", "donn_es"],
    ["data.", "data_"],
    [".csv", "imported_data"],
    ["plain", "plain"],
  ])("default table name of %s", (name, table) => {
    expect(defaultTableName(name)).toBe(table);
  });

  it("builds import columns once per column count", () => {
    const p = page([["1", "2"]], { columns: ["id", "name"] });
    const fresh = importColumnsFor(p, []);
    expect(fresh).toEqual([{ source: 0, name: "id", dataType: "TEXT" }, { source: 1, name: "name", dataType: "TEXT" }]);
    const chosen = [{ source: 0, name: "key", dataType: "INTEGER" as const }, fresh[1]!];
    expect(importColumnsFor(p, chosen)).toBe(chosen);
  });

  it("quotes the imported table in the result query", () => {
    expect(importedTableQuery(' a"b ')).toBe('SELECT * FROM " a""b " LIMIT 200;');
  });
});
