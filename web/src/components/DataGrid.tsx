// The one grid of the page (results and CSV view): a real table of which only the rows and columns
// in view are rendered; spacer rows and cells stand in for the rest. A last column without a
// width takes what the area has beyond the columns, so they keep their widths.
import { memo, useCallback, useLayoutEffect, useRef, type FocusEvent, type Key, type ReactNode, type ThHTMLAttributes } from "react";
import { defaultRangeExtractor, useVirtualizer, type Range, type VirtualItem } from "@tanstack/react-virtual";
import { segments, textMeasure, type Segment } from "../lib/gridLayout";

export interface GridHeading {
  content: ReactNode;
  props?: ThHTMLAttributes<HTMLTableCellElement>;
}

interface Props {
  columnCount: number;
  widths: readonly number[];
  rowCount: number;
  rowHeight: number;
  numberWidth: number;
  heading: (column: number) => GridHeading;
  // Identity of a row's data: a row is rendered again only when it, the columns in view or `mode`
  // changed, so `cell` must depend on nothing else.
  rowData: (row: number) => unknown;
  rowKey: (row: number) => Key;
  rowNumber: (row: number) => ReactNode;
  cell: (row: number, column: number) => ReactNode;
  mode?: unknown;
  // A new value puts the grid back at its first row; a new `columnsKey` also at its first column.
  top: unknown;
  columnsKey: unknown;
  busy?: boolean;
}

const HEADER_HEIGHT = 30;

// The size of the last grid shown: a new grid renders its first rows at once instead of in a
// second pass after measuring its area.
let lastRect = { width: 1000, height: 400 };

// The row or column holding the focus stays rendered while it is scrolled out of view, so typing
// in a cell never loses its input.
function keeping(kept: { current: number | null }) {
  return (range: Range) => {
    const indexes = defaultRangeExtractor(range);
    const k = kept.current;
    return k !== null && k < range.count && !indexes.includes(k) ? [...indexes, k].sort((a, b) => a - b) : indexes;
  };
}

const spans = (items: VirtualItem[]) => items.map((i) => ({ index: i.index, start: i.start, size: i.size }));

interface RowProps {
  row: number;
  data: unknown;
  columns: Segment[];
  mode: unknown;
  height: number;
  rowNumber: (row: number) => ReactNode;
  cell: (row: number, column: number) => ReactNode;
}

const GridRow = memo(
  function GridRow({ row, columns, height, rowNumber, cell }: RowProps) {
    return (
      <tr className={row % 2 === 1 ? "is-striped" : undefined} aria-rowindex={row + 2} data-row={row} style={{ height }}>
        <td className="sql-desktop-grid-number">{rowNumber(row)}</td>
        {columns.map((s, i) =>
          "gap" in s ? (
            <td key={`gap${i}`} aria-hidden className="sql-desktop-grid-gap" />
          ) : (
            <td key={s.span.index} aria-colindex={s.span.index + 2} data-column={s.span.index}>
              {cell(row, s.span.index)}
            </td>
          ),
        )}
        <td aria-hidden className="sql-desktop-grid-fill" />
      </tr>
    );
  },
  (a, b) => a.row === b.row && a.data === b.data && a.columns === b.columns && a.mode === b.mode && a.height === b.height,
);

export const DataGrid = memo(function DataGrid(props: Props) {
  const { columnCount, widths, rowCount, rowHeight, numberWidth, heading, rowData, rowKey, rowNumber, cell, mode, top, columnsKey, busy } = props;
  const scroller = useRef<HTMLDivElement>(null);
  const keptRow = useRef<number | null>(null);
  const keptColumn = useRef<number | null>(null);
  const rowRange = useRef(keeping(keptRow)).current;
  const columnRange = useRef(keeping(keptColumn)).current;

  // A new key function for new widths: the virtualiser lays the columns out again in the same
  // render, instead of in a second one after an effect.
  const columnKey = useCallback((c: number) => c, [widths]); // eslint-disable-line react-hooks/exhaustive-deps
  const rows = useVirtualizer({
    count: rowCount,
    getScrollElement: () => scroller.current,
    estimateSize: () => rowHeight,
    paddingStart: HEADER_HEIGHT,
    overscan: 3,
    rangeExtractor: rowRange,
    initialRect: lastRect,
  });
  const columns = useVirtualizer({
    horizontal: true,
    count: columnCount,
    getScrollElement: () => scroller.current,
    estimateSize: (c) => widths[c] ?? 120,
    getItemKey: columnKey,
    paddingStart: numberWidth,
    overscan: 1,
    rangeExtractor: columnRange,
    initialRect: lastRect,
  });

  // Sizes and positions change for a grid already shown; a new grid starts right as it is.
  const mounted = useRef(false);
  useLayoutEffect(() => {
    if (mounted.current) rows.measure();
  }, [rows, rowHeight]);
  useLayoutEffect(() => {
    if (mounted.current && scroller.current) scroller.current.scrollTop = 0;
  }, [top]);
  useLayoutEffect(() => {
    const rect = rows.scrollRect;
    if (rect && rect.width > 0 && rect.height > 0) lastRect = rect;
  });
  useLayoutEffect(() => {
    if (mounted.current && scroller.current) scroller.current.scrollLeft = 0;
    keptColumn.current = null;
  }, [columnsKey]);
  useLayoutEffect(() => {
    mounted.current = true;
  }, []);

  const onFocus = useCallback((event: FocusEvent<HTMLTableSectionElement>) => {
    const cellElement = (event.target as HTMLElement).closest("td");
    const r = cellElement?.parentElement?.dataset.row;
    const c = cellElement?.dataset.column;
    keptRow.current = r === undefined ? null : Number(r);
    keptColumn.current = c === undefined ? null : Number(c);
  }, []);
  const onBlur = useCallback(() => {
    keptRow.current = null;
    keptColumn.current = null;
  }, []);

  const columnItems = columns.getVirtualItems();
  const totalWidth = columns.getTotalSize();
  // One list for the heading, the column widths and every row, so rows compare it by identity.
  const columnSegments = useMemoByItems(columnItems, numberWidth, totalWidth);
  const rowSegments = segments(spans(rows.getVirtualItems()), HEADER_HEIGHT, rows.getTotalSize());
  const spanAll = 2 + columnSegments.length;

  return (
    <div className="sql-desktop-grid" ref={scroller} aria-busy={busy}>
      <table aria-rowcount={rowCount + 1} aria-colcount={columnCount + 1} style={{ width: totalWidth }}>
        <colgroup>
          <col style={{ width: numberWidth }} />
          {columnSegments.map((s, i) => (
            <col key={"gap" in s ? `gap${i}` : s.span.index} style={{ width: "gap" in s ? s.gap : s.span.size }} />
          ))}
          <col />
        </colgroup>
        <thead>
          <tr aria-rowindex={1} style={{ height: HEADER_HEIGHT }}>
            <th className="sql-desktop-grid-number">#</th>
            {columnSegments.map((s, i) => {
              if ("gap" in s) return <th key={`gap${i}`} aria-hidden className="sql-desktop-grid-gap" />;
              const h = heading(s.span.index);
              return (
                <th key={s.span.index} aria-colindex={s.span.index + 2} {...h.props}>
                  {h.content}
                </th>
              );
            })}
            <th aria-hidden className="sql-desktop-grid-fill" />
          </tr>
        </thead>
        <tbody onFocus={onFocus} onBlur={onBlur}>
          {rowSegments.map((s, i) =>
            "gap" in s ? (
              <tr key={`gap${i}`} aria-hidden className="sql-desktop-grid-gap" style={{ height: s.gap }}>
                <td colSpan={spanAll} />
              </tr>
            ) : (
              <GridRow
                key={rowKey(s.span.index)}
                row={s.span.index}
                data={rowData(s.span.index)}
                columns={columnSegments}
                mode={mode}
                height={rowHeight}
                rowNumber={rowNumber}
                cell={cell}
              />
            ),
          )}
        </tbody>
      </table>
    </div>
  );
});

// The column segments keep their identity while the columns in view stay the same.
function useMemoByItems(items: VirtualItem[], base: number, total: number): Segment[] {
  const last = useRef<{ items: VirtualItem[]; base: number; total: number; segments: Segment[] } | null>(null);
  const l = last.current;
  if (l && l.items === items && l.base === base && l.total === total) return l.segments;
  const next = segments(spans(items), base, total);
  last.current = { items, base, total, segments: next };
  return next;
}

// Text widths in the page's own fonts: the results' monospace cells or the body font, bold
// headings; made once, on first use.
const measures = new Map<string, (text: string, header: boolean) => number>();
export function pageTextMeasure(cells: "mono" | "body"): (text: string, header: boolean) => number {
  let m = measures.get(cells);
  if (!m) {
    const root = getComputedStyle(document.documentElement);
    const body = getComputedStyle(document.body).fontFamily || "sans-serif";
    const mono = root.getPropertyValue("--sql-mono").trim() || "monospace";
    m = textMeasure(document.createElement("canvas").getContext("2d"), `12px ${cells === "mono" ? mono : body}`, `600 12px ${body}`);
    measures.set(cells, m);
  }
  return m;
}
