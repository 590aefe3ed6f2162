// The rules of the Results panel that do not need a DOM.
import type { Cell, ResultSet } from "../lib/types";
import type { TabResult } from "../store/workspace";
import { columnWidths } from "../lib/gridLayout";

export const PAGE_STEP = 200;

export function cellText(cell: Cell): string {
  if (cell.kind === "null") return "NULL";
  if (cell.kind === "blob") return `base64: ${cell.value ?? ""}`;
  return cell.value ?? "";
}

export function cellCopy(cell: Cell): string {
  return cell.kind === "null" ? "NULL" : (cell.value ?? "");
}

export function cellTooltip(cell: Cell): string {
  return `Copy ${cell.kind} cell: ${cellCopy(cell)}`;
}

export function copiedNotice(cell: Cell, set: ResultSet): string {
  return set.truncatedCells ? `Copied ${cell.kind} cell (preview cells may be truncated).` : `Copied ${cell.kind} cell.`;
}

export function summary(entry: TabResult, set: ResultSet | undefined): string {
  const rows = set ? set.rows.length : 0;
  const affected = set && set.affected ? ` · ${set.affected} affected` : "";
  return `${entry.result.elapsedMs} ms · ${rows} rows shown${affected}`;
}

export function footerText(set: ResultSet): string {
  const end = set.truncated ? "More rows available or preview size limit reached." : "End of result.";
  return set.truncatedCells ? `${end} Some cells are truncated; export for complete values.` : end;
}

// Paging is offered only for a single read-only set.
export function pagingOffered(entry: TabResult): boolean {
  return entry.result.sets.length === 1 && entry.result.sets[0]!.readonly;
}

export function previousOffset(entry: TabResult): number | null {
  return entry.offset > 0 ? Math.max(0, entry.offset - PAGE_STEP) : null;
}

export function nextOffset(entry: TabResult, set: ResultSet): number | null {
  return set.truncated && set.rows.length > 0 ? entry.offset + set.rows.length : null;
}

export function exportOffered(set: ResultSet | undefined): boolean {
  return !!set && set.readonly && set.columns.length > 0;
}

export function exportedNotice(rows: number, format: "csv" | "json", locale?: string): string {
  return `Exported ${rows.toLocaleString(locale)} rows to ${format.toUpperCase()}.`;
}

export function previewJson(set: ResultSet): string {
  return JSON.stringify({ columns: set.columns, rows: set.rows }, null, 2);
}

// Column widths of the grid: the cells' text, the headings, cut at the cell's maximum width of
// 380 pixels.
const CELL_PADDING = 21;
export function resultWidths(set: ResultSet, measure: (text: string, header: boolean) => number): number[] {
  return columnWidths(set.columns, set.rows.length, (r, c) => {
    const cell = set.rows[r]?.[c];
    return cell ? cellText(cell) : "";
  }, { measure, padding: CELL_PADDING, min: 48, max: 380 + CELL_PADDING });
}

export function rowNumberWidth(last: number): number {
  return Math.max(40, String(last).length * 8 + 20);
}
