// Rules of the CSV view that need no DOM: the edit list, its recovery record, the rows on
// screen, paging texts and the import defaults.
import type { CsvEdit, CsvOptions, CsvPreview, ImportColumn } from "./types";

export const CSV_RECOVERY_PREFIX = "corvelleworks.sql.csv.v1:";
export const PAGE_SIZE = 200;
// The back end refuses a preview page with a cell over 32,768 bytes, so edits are bounded in bytes.
export const EDIT_LIMIT_BYTES = 32768;

export const EDIT_TOO_LONG = "Edited cells are limited to 32 KiB.";
export const CHANGED_ON_DISK =
  "The CSV changed on disk. Existing edits cannot be safely applied. They cannot be saved to another file either, as they were made on the earlier version: copy them from the list below, then discard them and refresh.";
export const DRAFT_INVALID = "Invalid CSV draft.";
export const DRAFT_INVALID_KEPT = "Invalid CSV draft. Saved edits were not overwritten.";
export const RECOVERY_SUFFIX = " Save a separate copy before discarding recovery data.";

export const DELIMITER_OPTIONS: { value: string; label: string }[] = [
  { value: "auto", label: "By extension" },
  { value: ",", label: "Comma" },
  { value: ";", label: "Semicolon" },
  { value: "\t", label: "Tab" },
  { value: "|", label: "Pipe" },
];

export const DEFAULT_OPTIONS: CsvOptions = { delimiter: "auto", header: true };

export interface CsvEditRecovery {
  options: CsvOptions;
  edits: CsvEdit[];
  fingerprint: string;
}

export const csvRecoveryKey = (sourceId: string) => CSV_RECOVERY_PREFIX + sourceId;

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null;
const isPosition = (v: unknown) => Number.isSafeInteger(v);

export function isDelimiter(v: unknown): v is string {
  return typeof v === "string" && DELIMITER_OPTIONS.some((o) => o.value === v);
}

// Null means there is nothing to restore; a malformed record throws with the text to show.
export function parseCsvRecovery(text: string | null | undefined): CsvEditRecovery | null {
  if (text === null || text === undefined || text === "") return null;
  const value: unknown = JSON.parse(text);
  if (!isObject(value) || Array.isArray(value)) throw new Error(DRAFT_INVALID);
  const { options, edits, fingerprint } = value;
  const valid =
    isObject(options) &&
    isDelimiter(options.delimiter) &&
    typeof options.header === "boolean" &&
    typeof fingerprint === "string" &&
    Array.isArray(edits) &&
    edits.every((e) => isObject(e) && isPosition(e.row) && isPosition(e.column) && typeof e.value === "string");
  if (!valid) throw new Error(DRAFT_INVALID_KEPT);
  return { options: options as unknown as CsvOptions, edits: edits as CsvEdit[], fingerprint: fingerprint as string };
}

export function serializeCsvRecovery(record: CsvEditRecovery): string {
  return JSON.stringify({
    options: record.options,
    edits: record.edits.map((e) => ({ row: e.row, column: e.column, value: e.value })),
    fingerprint: record.fingerprint,
  });
}

export function utf8Length(text: string): number {
  let bytes = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) bytes += 1;
    else if (c < 0x800) bytes += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
      const next = text.charCodeAt(i + 1);
      if (next >= 0xdc00 && next <= 0xdfff) {
        bytes += 4;
        i++;
      } else bytes += 3;
    } else bytes += 3;
  }
  return bytes;
}

export const editFits = (value: string) => utf8Length(value) <= EDIT_LIMIT_BYTES;

// A newer edit of a cell replaces the older one and moves to the end.
export function withEdit(edits: CsvEdit[], edit: CsvEdit): CsvEdit[] {
  return [...edits.filter((e) => e.row !== edit.row || e.column !== edit.column), edit];
}

export type EditIndex = Map<string, string>;
const cellKey = (row: number, column: number) => `${row}:${column}`;

export function indexEdits(edits: CsvEdit[]): EditIndex {
  const index: EditIndex = new Map();
  for (const e of edits) index.set(cellKey(e.row, e.column), e.value);
  return index;
}

export function cellText(index: EditIndex, row: number, column: number, fileText: string): string {
  const edited = index.get(cellKey(row, column));
  return edited === undefined ? fileText : edited;
}

export interface ShownRow {
  // Index of the row on its page; the row's place in the file is offset + index.
  index: number;
  cells: string[];
}

export interface SortState {
  column: number | null;
  descending: boolean;
}

export function nextSort(sort: SortState, column: number): SortState {
  return { column, descending: sort.column === column && !sort.descending };
}

export function sortLabel(sort: SortState, column: number): "ascending" | "descending" | "none" {
  if (sort.column !== column) return "none";
  return sort.descending ? "descending" : "ascending";
}

function numberOf(text: string): number | null {
  if (text.trim() === "") return null;
  const n = Number(text);
  return Number.isFinite(n) ? n : null;
}

// A total order: blank cells, then numbers by value, then other text by the collation.
// Mixing number and text comparisons in one rule would not be transitive.
export function makeCellComparator(locale?: string | string[]): (a: string, b: string) => number {
  const collator = new Intl.Collator(locale, { numeric: true, sensitivity: "base" });
  return (a, b) => {
    const blankA = a.trim() === "";
    const blankB = b.trim() === "";
    if (blankA || blankB) return blankA && blankB ? collator.compare(a, b) : blankA ? -1 : 1;
    const na = numberOf(a);
    const nb = numberOf(b);
    if (na !== null && nb !== null) return na < nb ? -1 : na > nb ? 1 : 0;
    if (na !== null) return -1;
    if (nb !== null) return 1;
    return collator.compare(a, b);
  };
}

export function shownRows(
  page: CsvPreview,
  edits: CsvEdit[],
  offset: number,
  filter: string,
  sort: SortState,
  locale?: string | string[],
): ShownRow[] {
  const index = indexEdits(edits);
  const edited = new Set(edits.map((e) => e.row));
  // A row without edits keeps the page's own cells, so the grid can tell it did not change.
  let rows: ShownRow[] = page.rows.map((cells, i) => ({
    index: i,
    cells: edited.has(offset + i) ? cells.map((text, c) => cellText(index, offset + i, c, text)) : cells,
  }));
  const needle = filter.trim().toLocaleLowerCase(locale);
  if (needle !== "") rows = rows.filter((r) => r.cells.some((c) => c.toLocaleLowerCase(locale).includes(needle)));
  if (sort.column !== null) {
    const column = sort.column;
    const compare = makeCellComparator(locale);
    const sign = sort.descending ? -1 : 1;
    // Array.prototype.sort is stable, so equal rows keep page order in both directions.
    rows = [...rows].sort((a, b) => sign * compare(a.cells[column] ?? "", b.cells[column] ?? ""));
  }
  return rows;
}

export function footerText(offset: number, page: CsvPreview | null): string {
  const count = page ? page.rows.length : 0;
  const first = count > 0 ? offset + 1 : offset;
  const last = offset + count;
  return `Preview: ${first}–${last}. Sorting/filtering apply to this page only. Import for full-file SQL operations.`;
}

export const previousOffset = (offset: number) => Math.max(0, offset - PAGE_SIZE);

export const editsBarText = (count: number) =>
  `${count} unsaved cell edits. Import uses disk content: save edits first.`;

// Names and types chosen in the import panel survive paging while the column count holds.
export function importColumnsFor(page: CsvPreview, current: ImportColumn[]): ImportColumn[] {
  if (current.length === page.columns.length) return current;
  return page.columns.map((name, source) => ({ source, name, dataType: "TEXT" }));
}

export function defaultTableName(fileName: string): string {
  const stem = fileName.replace(/\.[^.]+$/u, "");
  const name = stem.replace(/[^A-Za-z0-9_]/gu, "_");
  return name === "" ? "imported_data" : name;
}

export const quoteIdentifier = (name: string) => `"${name.split('"').join('""')}"`;

export const importedTableQuery = (table: string) => `SELECT * FROM ${quoteIdentifier(table)} LIMIT 200;`;

// The edits of a changed file, to copy: rows and columns counted from 1 as on screen.
export const editsListText = (edits: CsvEdit[]) =>
  JSON.stringify(edits.map((e) => ({ row: e.row + 1, column: e.column + 1, value: e.value })), null, 2);
