import { Button, Group, NativeSelect, Select, Text, TextInput } from "@mantine/core";
import { canImport, destinationOptions } from "../../lib/csvImport";
import type { CsvViewModel, CsvViewState } from "../../lib/csvViewModel";
import type { ImportColumn } from "../../lib/types";
import type { WorkspaceActions, WorkspaceFields } from "../../lib/workspaceShape";

const TYPES: ImportColumn["dataType"][] = ["TEXT", "INTEGER", "REAL"];

interface Props {
  model: CsvViewModel;
  state: CsvViewState;
  workspace: WorkspaceActions;
  fields: WorkspaceFields;
}

export function CsvImportPanel({ model, state, workspace, fields }: Props) {
  const busy = !!fields.busy;
  const suggested = state.page?.inferredTypes ?? [];
  return (
    <div className="sql-desktop-import">
      <Text fw={700}>Create a new SQLite table</Text>
      <Text size="sm" c="dimmed">
        Streaming import, committed only when every row succeeds. Existing tables are never replaced. TEXT is the safe
        default; numeric empty cells become NULL.
      </Text>
      <Group align="flex-end">
        <Select
          label="Destination"
          size="xs"
          clearable
          data={destinationOptions(fields.sources)}
          value={state.destination}
          onChange={(value) => model.setDestination(value)}
        />
        <TextInput
          label="New table name"
          size="xs"
          value={state.tableName}
          onChange={(e) => model.setTableName(e.currentTarget.value)}
        />
      </Group>
      <div className="sql-desktop-mapping">
        {state.importColumns.map((column, i) => (
          <Group key={i} gap={7} wrap="nowrap">
            <Text size="sm" w={140} truncate="end" title={state.page?.columns[column.source] ?? ""}>
              {state.page?.columns[column.source] ?? ""}
            </Text>
            <TextInput
              size="xs"
              aria-label={`Imported name for column ${i + 1}`}
              value={column.name}
              onChange={(e) => model.setImportColumn(i, { name: e.currentTarget.value })}
            />
            <NativeSelect
              size="xs"
              w={110}
              aria-label={`Type for ${column.name}`}
              data={TYPES}
              value={column.dataType}
              onChange={(e) => model.setImportColumn(i, { dataType: e.currentTarget.value as ImportColumn["dataType"] })}
            />
            <Text size="xs" c="dimmed">Suggested: {suggested[column.source] ?? "TEXT"}</Text>
          </Group>
        ))}
      </div>
      <Group gap="xs">
        <Button size="xs" disabled={!canImport(state.tableName, busy)} onClick={() => void model.runImport(workspace, fields.sources)}>
          Create table and import
        </Button>
        <Button size="xs" variant="subtle" onClick={() => model.closeImport()}>Cancel</Button>
      </Group>
    </div>
  );
}
