import { useEffect, useState } from "react";
import { Button, Group, Menu, Select, Table, Text } from "@mantine/core";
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
  summary,
} from "./results";

interface Props {
  workspace: WorkspaceStore;
  state: WorkspaceView;
}

async function writeClipboard(text: string): Promise<void> {
  await navigator.clipboard.writeText(text);
}

export function ResultsPanel({ workspace, state }: Props) {
  const entry = state.display;
  const [chosen, setChosen] = useState("0");
  useEffect(() => setChosen("0"), [state.activeTab, entry]);
  const set: ResultSet | undefined = entry?.result.sets[Number(chosen)];
  const busy = !!state.busy;

  const copyCell = (cell: Cell) => {
    writeClipboard(cellCopy(cell)).then(
      () => set && workspace.setNotice(copiedNotice(cell, set)),
      (failure: unknown) => workspace.setError(errorText(failure)),
    );
  };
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
      {set && set.columns.length > 0 ? (
        <div className="sql-desktop-grid">
          <Table stickyHeader striped highlightOnHover withColumnBorders>
            <Table.Thead>
              <Table.Tr>
                <Table.Th>#</Table.Th>
                {set.columns.map((name, i) => (
                  <Table.Th key={i}>{name}</Table.Th>
                ))}
              </Table.Tr>
            </Table.Thead>
            <Table.Tbody>
              {set.rows.map((row, r) => (
                <Table.Tr key={r}>
                  <Table.Td c="dimmed">{(entry?.offset ?? 0) + r + 1}</Table.Td>
                  {row.map((cell, c) => (
                    <Table.Td key={c}>
                      <button
                        type="button"
                        className={`sql-desktop-cell${cell.kind === "null" ? " is-null" : ""}`}
                        title={cellTooltip(cell)}
                        onClick={() => copyCell(cell)}
                      >
                        {cellText(cell)}
                      </button>
                    </Table.Td>
                  ))}
                </Table.Tr>
              ))}
            </Table.Tbody>
          </Table>
        </div>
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
