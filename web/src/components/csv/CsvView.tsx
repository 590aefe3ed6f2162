import { memo, useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type FocusEvent } from "react";
import { Alert, Button, Checkbox, Group, NativeSelect, Text, TextInput } from "@mantine/core";
import { IconFileSpreadsheet } from "@tabler/icons-react";
import {
  CHANGED_ON_DISK,
  DELIMITER_OPTIONS,
  editsBarText,
  footerText,
  shownRows,
  sortLabel,
  type ShownRow,
  type SortState,
} from "../../lib/csvView";
import { columnWidths } from "../../lib/gridLayout";
import { rowNumberWidth } from "../../results/results";
import { DataGrid, pageTextMeasure, type GridHeading } from "../DataGrid";
import { CsvViewModel, type CsvViewDeps } from "../../lib/csvViewModel";
import type { CsvPreview, SourceRecord } from "../../lib/types";
import type { WorkspaceActions, WorkspaceFields } from "../../lib/workspaceShape";
import { CsvImportPanel } from "./CsvImportPanel";
import { CsvStaleEdits } from "./CsvStaleEdits";
import "./csv.css";

export const CSV_NOT_OPEN =
  "This CSV file is not open. Reopen it from Recent files or Open, or close this tab.";

// What the workbench shows for a CSV tab: the view while its source is open, else a hint.
interface TabProps {
  sourceId: string;
  workspace: WorkspaceActions;
  state: WorkspaceFields;
}

export function CsvTabContent({ sourceId, workspace, state }: TabProps) {
  const source = state.sources.find((s) => s.id === sourceId);
  if (!source) {
    return (
      <div className="sql-desktop-result-empty sql-desktop-csv-missing">
        <IconFileSpreadsheet size={32} aria-hidden />
        <Text>{CSV_NOT_OPEN}</Text>
      </div>
    );
  }
  return <CsvView key={source.id} source={source} workspace={workspace} state={state} />;
}

interface CsvViewProps {
  source: SourceRecord;
  workspace: WorkspaceActions;
  state: WorkspaceFields;
  deps?: Partial<CsvViewDeps>;
}

interface GridProps {
  page: CsvPreview;
  rows: ShownRow[];
  offset: number;
  editMode: boolean;
  sort: SortState;
  model: CsvViewModel;
  onEditStart: () => void;
  onEditEnd: () => void;
}

const VIEW_ROW_HEIGHT = 28;
const EDIT_ROW_HEIGHT = 34;
const INPUT_WIDTH = 130;
const INPUT_CLASS = "sql-desktop-csv-input";
const LINE_BREAK = /[\r\n]/;

// A text area gives back its line breaks as LF; a cell written with CRLF keeps CRLF.
const withBreaksOf = (original: string, value: string) =>
  original.includes("\r\n") ? value.replace(/\r?\n/g, "\r\n") : value;

// Rendered again only when the rows on screen, the page, the sort or the mode change; a row
// whose cells kept their texts is not rendered again by an edit elsewhere.
const CsvGrid = memo(function CsvGrid({ page, rows, offset, editMode, sort, model, onEditStart, onEditEnd }: GridProps) {
  const widths = useMemo(() => {
    const cut = columnWidths(page.columns, page.rows.length, (r, c) => page.rows[r]?.[c] ?? "", {
      measure: pageTextMeasure("body"),
      padding: 21,
      min: 48,
      max: 401,
    });
    return editMode ? cut.map((w) => Math.max(w, INPUT_WIDTH + 21)) : cut;
  }, [page, editMode]);
  const heading = useCallback(
    (c: number): GridHeading => {
      const direction = sortLabel(sort, c);
      const arrow = direction === "ascending" ? " ↑" : direction === "descending" ? " ↓" : "";
      return {
        props: { "aria-sort": direction },
        content: (
          <button type="button" className="sql-desktop-csv-sort" onClick={() => model.sortBy(c)}>
            {(page.columns[c] ?? "") + arrow}
          </button>
        ),
      };
    },
    [page, sort, model],
  );
  const rowData = useCallback((r: number) => rows[r]?.cells, [rows]);
  const rowKey = useCallback((r: number) => rows[r]?.index ?? r, [rows]);
  const rowNumber = useCallback(
    (r: number) => (
      <Text span size="xs" c="dimmed">{offset + (rows[r]?.index ?? 0) + 1}</Text>
    ),
    [rows, offset],
  );
  const cell = useCallback(
    (r: number, c: number) => {
      const row = rows[r];
      if (!row) return null;
      const text = row.cells[c] ?? "";
      if (!editMode) return <span className="sql-desktop-csv-cell" title={text}>{text}</span>;
      const number = offset + row.index + 1;
      const original = page.rows[row.index]?.[c] ?? "";
      const label = `${page.columns[c] ?? ""}, row ${number}`;
      // Moving from one cell to another is still one edit.
      const blur = (e: FocusEvent) => {
        if (!(e.relatedTarget instanceof HTMLElement && e.relatedTarget.classList.contains(INPUT_CLASS))) onEditEnd();
      };
      // A text with a line break is edited where line breaks live, so only what is typed changes.
      if (LINE_BREAK.test(original) || LINE_BREAK.test(text)) {
        return (
          <textarea
            className={`${INPUT_CLASS} sql-desktop-csv-textarea`}
            aria-label={label}
            rows={1}
            value={text}
            onFocus={onEditStart}
            onBlur={blur}
            onChange={(e) => model.editCell(offset + row.index, c, withBreaksOf(original, e.currentTarget.value))}
          />
        );
      }
      return (
        <input
          className={INPUT_CLASS}
          aria-label={label}
          value={text}
          onFocus={onEditStart}
          onBlur={blur}
          onChange={(e) => model.editCell(offset + row.index, c, e.currentTarget.value)}
        />
      );
    },
    [rows, offset, editMode, page, model, onEditStart, onEditEnd],
  );
  return (
    <DataGrid
      columnCount={page.columns.length}
      widths={widths}
      rowCount={rows.length}
      rowHeight={editMode ? EDIT_ROW_HEIGHT : VIEW_ROW_HEIGHT}
      numberWidth={rowNumberWidth(offset + page.rows.length)}
      heading={heading}
      rowData={rowData}
      rowKey={rowKey}
      rowNumber={rowNumber}
      cell={cell}
      mode={editMode}
      top={page}
      columnsKey={page.columns}
    />
  );
});

export function CsvView({ source, workspace, state: fields, deps }: CsvViewProps) {
  const [model] = useState(() => new CsvViewModel(source, deps));
  const state = useSyncExternalStore(model.subscribe, model.getSnapshot);
  useEffect(() => {
    model.start();
    return () => model.dispose();
  }, [model]);

  const { page, edits, offset, filter, sort, reading, editMode, attention, options } = state;
  // While a cell is edited the rows keep the order they had when the edit began, so a row that
  // stops matching the filter (or moves in the sort) stays under the cursor; the edit ends when
  // the cell loses focus, and then the filter and sort apply.
  const [held, setHeld] = useState<number[] | null>(null);
  const rows = useMemo(() => {
    if (!page) return [];
    if (!held) return shownRows(page, edits, offset, filter, sort);
    const all = shownRows(page, edits, offset, "", { column: null, descending: false });
    return held.flatMap((i) => (all[i] ? [all[i]!] : []));
  }, [page, edits, offset, filter, sort, held]);
  const latestRows = useRef(rows);
  latestRows.current = rows;
  const onEditStart = useCallback(() => setHeld((h) => h ?? latestRows.current.map((r) => r.index)), []);
  const onEditEnd = useCallback(() => setHeld(null), []);
  useEffect(() => setHeld(null), [page, editMode]);
  const busy = !!fields.busy;
  const hasEdits = edits.length > 0;

  return (
    <section className="sql-desktop-csv" aria-label="CSV file preview">
      <div className="sql-desktop-toolbar">
        <Text size="sm" fw={700}>{source.name}</Text>
        <Text size="sm" c="dimmed">Original file · preview and edits are not a database table</Text>
        <NativeSelect
          aria-label="CSV delimiter"
          w={145}
          size="xs"
          data={DELIMITER_OPTIONS}
          value={options.delimiter}
          disabled={hasEdits}
          onChange={(e) => model.setOptions({ ...options, delimiter: e.currentTarget.value })}
        />
        <Checkbox
          label="Header row"
          size="xs"
          checked={options.header}
          disabled={hasEdits}
          onChange={(e) => model.setOptions({ ...options, header: e.currentTarget.checked })}
        />
        <Button size="xs" variant="default" disabled={reading} onClick={() => model.refresh()}>Refresh</Button>
        <Checkbox
          label="Edit cells"
          size="xs"
          checked={editMode}
          onChange={(e) => model.setEditMode(e.currentTarget.checked)}
        />
        <TextInput
          size="xs"
          aria-label="Filter preview page"
          placeholder="Filter this preview page..."
          value={filter}
          onChange={(e) => model.setFilter(e.currentTarget.value)}
        />
        <Button
          size="xs"
          variant="default"
          disabled={!hasEdits || !page || busy}
          onClick={() => void model.save(workspace)}
        >
          Save edited CSV...
        </Button>
        <Button size="xs" variant="filled" disabled={!page || busy || hasEdits} onClick={() => model.toggleImport()}>
          Import into SQLite...
        </Button>
      </div>
      {attention !== "" && (
        <Alert color="red" title="CSV needs attention" radius={0}>
          {attention}
          {attention === CHANGED_ON_DISK && hasEdits ? <CsvStaleEdits edits={edits} /> : null}
        </Alert>
      )}
      {hasEdits && (
        <div className="sql-desktop-toolbar">
          <Text size="sm">{editsBarText(edits.length)}</Text>
          <Button size="xs" color="red" variant="subtle" onClick={() => model.discard()}>Discard cell edits</Button>
        </div>
      )}
      {state.importOpen && page && <CsvImportPanel model={model} state={state} workspace={workspace} fields={fields} />}
      {!reading && page ? (
        <CsvGrid
          page={page}
          rows={rows}
          offset={offset}
          editMode={editMode}
          sort={sort}
          model={model}
          onEditStart={onEditStart}
          onEditEnd={onEditEnd}
        />
      ) : (
        <div className="sql-desktop-grid" aria-busy={reading}>
          {reading ? (
            <Text size="sm" role="status" p="md">Reading CSV preview...</Text>
          ) : (
            <Text size="sm" c="dimmed" p="md">Choose delimiter and header settings to preview this file.</Text>
          )}
        </div>
      )}
      <Group className="sql-desktop-toolbar sql-desktop-csv-footer" justify="space-between">
        <Text size="xs" c="dimmed">{footerText(offset, page)}</Text>
        <Group gap="xs">
          <Button size="xs" variant="default" disabled={offset === 0 || reading} onClick={() => model.previous()}>
            Previous
          </Button>
          <Button size="xs" variant="default" disabled={!page || !page.hasMore || reading} onClick={() => model.next()}>
            Next
          </Button>
        </Group>
      </Group>
    </section>
  );
}
