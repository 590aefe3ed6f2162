import { Button, Group, Text, Title } from "@mantine/core";
import { IconDatabase, IconFileSpreadsheet, IconPlug, IconPlus, IconUpload } from "@tabler/icons-react";
import { errorText } from "../lib/client";
import type { WorkspaceStore, WorkspaceView } from "../store/workspace";

interface Props {
  workspace: WorkspaceStore;
  state: WorkspaceView;
  onConnectDatabase: () => void;
}

export function StartScreen({ workspace, state, onConnectDatabase }: Props) {
  const blocked = !state.ready || !!state.busy;
  const newQuery = () => {
    try {
      workspace.addTab(state.defaultDatabase?.id ?? "");
    } catch (failure) {
      workspace.setError(errorText(failure));
    }
  };
  return (
    <div className="sql-desktop-welcome">
      <IconDatabase size={38} aria-hidden />
      <Title order={2} size="h3">Local files. Remote databases.</Title>
      <Text c="dimmed">
        Open SQLite or CSV/TSV files, or connect to PostgreSQL/MySQL directly or through an SSH tunnel.
      </Text>
      <Button leftSection={<IconPlug size={16} />} disabled={blocked} onClick={onConnectDatabase}>
        Connect PostgreSQL / MySQL
      </Button>
      <div className="sql-desktop-start-grid">
        <button type="button" className="sql-desktop-start-card" disabled={blocked} onClick={() => void workspace.open(false, "sqlite")}>
          <IconDatabase size={20} aria-hidden />
          <Text fw={600} size="sm">Open SQLite database</Text>
          <Text size="xs" c="dimmed">.sqlite, .sqlite3, .db · opens read-only</Text>
        </button>
        <button type="button" className="sql-desktop-start-card" disabled={blocked} onClick={() => void workspace.open(false, "csv")}>
          <IconFileSpreadsheet size={20} aria-hidden />
          <Text fw={600} size="sm">Open CSV / TSV</Text>
          <Text size="xs" c="dimmed">Preview, edit, or import into SQLite</Text>
        </button>
        <button type="button" className="sql-desktop-start-card" disabled={blocked} onClick={() => void workspace.open(true)}>
          <IconPlus size={20} aria-hidden />
          <Text fw={600} size="sm">Create database</Text>
          <Text size="xs" c="dimmed">New empty SQLite file</Text>
        </button>
      </div>
      <div className="sql-desktop-drop-hint">
        <IconUpload size={16} aria-hidden />
        <Text size="sm">Or drop files anywhere in this window</Text>
      </div>
      <Group gap={8}>
        <Button size="xs" variant="subtle" onClick={() => void workspace.open(false, "sql")}>
          Open SQL file...
        </Button>
        <Button size="xs" variant="subtle" onClick={newQuery}>
          New empty query
        </Button>
      </Group>
    </div>
  );
}

export function DropOverlay() {
  return (
    <div className="sql-desktop-drop-overlay" aria-hidden>
      <IconUpload size={34} />
      <Text fw={700}>Drop SQLite, CSV/TSV or SQL files to open them</Text>
      <Text size="sm">Databases open read-only. Files are not copied.</Text>
    </div>
  );
}
