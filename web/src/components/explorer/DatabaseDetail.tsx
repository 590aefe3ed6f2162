import { Badge, Button, Group, Modal, Text } from "@mantine/core";
import { sqlClient } from "../../lib/client";
import {
  columnName,
  columnType,
  confirmWritesText,
  engineLine,
  EXPLORER_TEXT,
  exposureLine,
  filterObjects,
  foreignKeyLine,
  indexLine,
  previewQuery,
} from "../../lib/explorer";
import type { SchemaObject, SourceRecord } from "../../lib/types";
import type { WorkspaceStore, WorkspaceView } from "../../store/workspace";
import { tryOpenTab } from "./tabs";

interface Props {
  workspace: WorkspaceStore;
  state: WorkspaceView;
  source: SourceRecord;
  search: string;
  onSearch: (text: string) => void;
  onEnableWrites: () => void;
}

export const setWritable = (workspace: WorkspaceStore, id: string, enabled: boolean) =>
  void workspace.action(enabled ? "Enabling writes" : "Disabling writes", async () => {
    workspace.addSource(await sqlClient.writable(id, enabled));
  });

function SchemaEntry({ object, busy, onPreview }: { object: SchemaObject; busy: boolean; onPreview: () => void }) {
  return (
    <details className="sql-desktop-table">
      <summary>
        {object.namespace !== undefined && object.namespace !== null ? `${object.namespace}.` : ""}
        {object.name}
        <span className="sql-desktop-object-kind">{object.kind}</span>
      </summary>
      <button type="button" className="sql-desktop-text-button" disabled={busy} onClick={onPreview}>
        Preview rows
      </button>
      {object.columns.map((column) => (
        <div key={column.name} className="sql-desktop-column">
          <span>{columnName(column)}</span>
          <span>{columnType(column)}</span>
        </div>
      ))}
      <details className="sql-desktop-table">
        <summary>Definition &amp; relationships</summary>
        <pre>{object.ddl}</pre>
        {object.indexes.map((index) => (
          <Text key={`i:${index[0]}`} size="xs">{indexLine(index)}</Text>
        ))}
        {object.foreignKeys.map((fk, i) => (
          <Text key={`f:${i}`} size="xs">{foreignKeyLine(fk)}</Text>
        ))}
      </details>
    </details>
  );
}

export function DatabaseDetail({ workspace, state, source, search, onSearch, onEnableWrites }: Props) {
  const busy = !!state.busy;
  const exposure = exposureLine(source);
  const objects = filterObjects(state.schema, search);
  const preview = (object: SchemaObject) =>
    tryOpenTab(workspace, () => workspace.addTab(source.id, previewQuery(object, source.kind), object.name));
  return (
    <div className="sql-desktop-schema">
      <Text size="xs" c="dimmed">{engineLine(source)}</Text>
      <Group gap={6} my={6}>
        {source.writable ? (
          <Badge variant="light" color="orange" size="sm">Writes enabled</Badge>
        ) : (
          <Badge variant="light" color="gray" size="sm">Read-only</Badge>
        )}
        <button
          type="button"
          className="sql-desktop-text-button"
          disabled={busy}
          onClick={() => (source.writable ? setWritable(workspace, source.id, false) : onEnableWrites())}
        >
          {source.writable ? "Lock" : "Enable writes"}
        </button>
      </Group>
      {exposure !== null ? <Text size="xs" c="dimmed" mb={6}>{exposure}</Text> : null}
      <input
        className="sql-desktop-object-search"
        aria-label="Search database objects"
        placeholder="Find tables or columns..."
        value={search}
        onChange={(e) => onSearch(e.currentTarget.value)}
      />
      {objects.map((object) => (
        <SchemaEntry
          key={`${object.namespace ?? ""}\u0000${object.name}`}
          object={object}
          busy={busy}
          onPreview={() => preview(object)}
        />
      ))}
      {state.schema.length === 0 && !busy ? <Text size="xs" c="dimmed">{EXPLORER_TEXT.noObjects}</Text> : null}
    </div>
  );
}

export function WriteConfirmDialog({ source, onClose, onConfirm }: { source: SourceRecord | undefined; onClose: () => void; onConfirm: () => void }) {
  return (
    <Modal opened={source !== undefined} onClose={onClose} title={EXPLORER_TEXT.confirmTitle} centered>
      <Text size="sm">{confirmWritesText(source?.name ?? "")}</Text>
      <Text size="sm" mt="sm">{EXPLORER_TEXT.confirmReadOnly}</Text>
      <Group justify="flex-end" mt="lg">
        <Button variant="default" onClick={onClose}>Keep read-only</Button>
        <Button color="orange" onClick={onConfirm}>Enable writes</Button>
      </Group>
    </Modal>
  );
}
