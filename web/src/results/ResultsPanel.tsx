import { memo, useCallback, useEffect, useMemo, useState } from "react";
import { Button, Group, Menu, Select, Text } from "@mantine/core";
import { DataGrid, pageTextMeasure, type GridHeading } from "../components/DataGrid";
import { errorText } from "../lib/client";
import type { Cell, ResultSet } from "../lib/types";
import type { WorkspaceStore, WorkspaceView } from "../store/workspace";
import {
  cellCopy,
  cellText,
  cellTooltip,
  copiedNotice,
  exportedNotice,
  exportOffered,
  footerText,
  nextOffset,
  pagingOffered,
  previewJson,
  previousOffset,
  resultWidths,
  rowNumberWidth,
  summary,
} from "./results";

interface Props {
  workspace: WorkspaceStore;
  state: WorkspaceView;
}

async function writeClipboard(text: string): Promise<void> {
  await navigator.clipboard.writeText(text);
}

const ROW_HEIGHT = 28;

interface GridProps {
  set: ResultSet;
  offset: number;
  workspace: WorkspaceStore;
}

// Rendered again only for another set or page: a notice, a copy or a busy flag leaves it alone.
const ResultGrid = memo(function ResultGrid({ set, offset, workspace }: GridProps) {
  const widths = useMemo(() => resultWidths(set, pageTextMeasure("mono")), [set]);
  const copyCell = useCallback(
    (cell: Cell) => {
      writeClipboard(cellCopy(cell)).then(
        () => workspace.setNotice(copiedNotice(cell, set)),
        (failure: unknown) => workspace.setError(errorText(failure)),
      );
    },
    [set, workspace],
  );
  const heading = useCallback((c: number): GridHeading => ({ content: set.columns[c] }), [set]);
  const rowData = useCallback((r: number) => set.rows[r], [set]);
  const rowNumber = useCallback((r: number) => offset + r + 1, [offset]);
  const cell = useCallback(
    (r: number, c: number) => {
      const value = set.rows[r]?.[c];
      if (!value) return null;
      return (
        <button
          type="button"
          className={`sql-desktop-cell${value.kind === "null" ? " is-null" : ""}`}
          title={cellTooltip(value)}
          onClick={() => copyCell(value)}
        >
          {cellText(value)}
        </button>
      );
    },
    [set, copyCell],
  );
  return (
    <DataGrid
      columnCount={set.columns.length}
      widths={widths}
      rowCount={set.rows.length}
      rowHeight={ROW_HEIGHT}
      numberWidth={rowNumberWidth(offset + set.rows.length)}
      heading={heading}
      rowData={rowData}
      rowKey={rowKeyOf}
      rowNumber={rowNumber}
      cell={cell}
      top={set}
      columnsKey={set.columns}
    />
  );
});

const rowKeyOf = (r: number) => r;

export function ResultsPanel({ workspace, state }: Props) {
  const entry = state.display;
  const [chosen, setChosen] = useState("0");
  useEffect(() => setChosen("0"), [state.activeTab, entry]);
  const set: ResultSet | undefined = entry?.result.sets[Number(chosen)];
  const busy = !!state.busy;

  const copyPreview = () => {
    if (!set) return;
    writeClipboard(previewJson(set)).then(
      () => workspace.setNotice("Copied this displayed preview as typed JSON, not the complete result."),
      (failure: unknown) => workspace.setError(`Clipboard failed: ${errorText(failure)}`),
    );
  };
  const exportAll = (format: "csv" | "json") => {
    if (!entry || !set) return;
    const { source } = entry;
    const sql = set.sql;
    void workspace.action(
      "Streaming full query export",
      async () => {
        const rows = await workspace.deps.client.export(source, sql, format);
        if (rows !== null && rows !== undefined) workspace.setNotice(exportedNotice(rows, format));
      },
      source,
    );
  };
  const page = (offset: number | null) => {
    if (entry && offset !== null) void workspace.run(entry.query, offset);
  };

  const sets = entry?.result.sets ?? [];
  const previous = entry ? previousOffset(entry) : null;
  const next = entry && set ? nextOffset(entry, set) : null;

  return (
    <section className="sql-desktop-results" aria-label="Results">
      <Group gap={10} px={12} py={6} wrap="wrap">
        <Text fw={700} size="sm">Results</Text>
        {entry ? (
          <>
            <Text size="xs" c="dimmed">{summary(entry, set)}</Text>
            {sets.length > 1 ? (
              <Select
                size="xs"
                w={155}
                aria-label="Result statement"
                data={sets.map((_, i) => ({ value: String(i), label: `Statement ${i + 1}` }))}
                value={chosen}
                onChange={(value) => setChosen(value ?? "0")}
                allowDeselect={false}
              />
            ) : null}
            {exportOffered(set) ? (
              <Menu position="bottom-start">
                <Menu.Target>
                  <Button size="compact-xs" variant="default" disabled={busy}>
                    Re-run &amp; export all...
                  </Button>
                </Menu.Target>
                <Menu.Dropdown>
                  <Menu.Item onClick={() => exportAll("csv")}>CSV · all rows, not just this preview</Menu.Item>
                  <Menu.Item onClick={() => exportAll("json")}>JSON · all rows, not just this preview</Menu.Item>
                </Menu.Dropdown>
              </Menu>
            ) : null}
            {set ? (
              <Button size="compact-xs" variant="subtle" onClick={copyPreview}>
                Copy preview
              </Button>
            ) : null}
          </>
        ) : null}
      </Group>
      {entry && set && set.columns.length > 0 ? (
        <ResultGrid set={set} offset={entry.offset} workspace={workspace} />
      ) : (
        <div className="sql-desktop-result-empty">
          <Text size="sm">{entry ? "Statement completed. No row results." : "Run a query to inspect results here."}</Text>
          <Text size="xs" c="dimmed">
            Previews are bounded. Full exports stream from the database without loading the complete result into the
            webview.
          </Text>
        </div>
      )}
      {entry && set ? (
        <Group gap={10} px={12} py={6} wrap="wrap">
          <Text size="xs">{footerText(set)}</Text>
          {pagingOffered(entry) ? (
            <>
              <Button size="compact-xs" variant="default" disabled={busy || previous === null} onClick={() => page(previous)}>
                Previous
              </Button>
              <Button size="compact-xs" variant="default" disabled={busy || next === null} onClick={() => page(next)}>
                Next
              </Button>
            </>
          ) : null}
          <Text size="xs" c="dimmed">Paging and export re-run the query; include ORDER BY for stable ordering.</Text>
        </Group>
      ) : null}
    </section>
  );
}
