import { ActionIcon, CloseButton, Text } from "@mantine/core";
import { IconDatabase, IconFileCode, IconFileSpreadsheet, IconHistory, IconPlus } from "@tabler/icons-react";
import { engineLabel } from "../lib/client";
import type { SourceRecord } from "../lib/types";
import type { WorkspaceStore, WorkspaceView } from "../store/workspace";
import { OpenMenu } from "./OpenMenu";

interface Props {
  workspace: WorkspaceStore;
  state: WorkspaceView;
  onConnectDatabase: () => void;
}

function SourceIcon({ source }: { source: SourceRecord }) {
  if (source.kind === "csv") return <IconFileSpreadsheet size={16} />;
  if (source.kind === "sql") return <IconFileCode size={16} />;
  return <IconDatabase size={16} />;
}

export function Explorer({ workspace, state, onConnectDatabase }: Props) {
  const busy = !!state.busy;
  const openIds = new Set(state.sources.map((s) => s.id));
  const recent = state.recent.filter((r) => !openIds.has(r.id)).slice(0, 15);
  return (
    <aside className="sql-desktop-explorer" aria-label="Explorer">
      <div className="sql-desktop-section-heading">
        <Text fw={650} size="sm">Explorer</Text>
        <OpenMenu workspace={workspace} onConnectDatabase={onConnectDatabase}>
          <ActionIcon variant="subtle" color="gray" size="sm" aria-label="Open or create a source" disabled={busy}>
            <IconPlus size={15} />
          </ActionIcon>
        </OpenMenu>
      </div>
      <div className="sql-desktop-explorer-scroll">
        {state.sources.length === 0 ? (
          <Text className="sql-desktop-explorer-empty" size="sm" c="dimmed">
            Open or drop SQLite, CSV/TSV or SQL files here. Only files you choose are opened.
          </Text>
        ) : null}
        {state.sources.map((source) => (
          <div key={source.id} className={`sql-desktop-source${source.id === state.selected ? " is-selected" : ""}`}>
            <button
              type="button"
              className="sql-desktop-source-name"
              title={source.path}
              onClick={() => (source.kind === "csv" ? workspace.openCsv(source.id) : workspace.setSelected(source.id))}
            >
              <SourceIcon source={source} />
              <span>{source.name}</span>
            </button>
            <CloseButton
              size="sm"
              aria-label={`Close ${source.name}`}
              disabled={busy}
              onClick={() => void workspace.closeSource(source.id)}
            />
          </div>
        ))}
        <div className="sql-desktop-section-heading">
          <Text fw={650} size="xs">Recent files</Text>
        </div>
        {recent.map((r) => (
          <button key={r.id} type="button" className="sql-desktop-recent" title={r.path} disabled={busy} onClick={() => void workspace.reopen(r.id)}>
            {r.name}
          </button>
        ))}
        {state.profiles.length > 0 ? (
          <>
            <div className="sql-desktop-section-heading">
              <Text fw={650} size="xs">Saved connections</Text>
            </div>
            {state.profiles.map((p) => (
              <button key={JSON.stringify(p)} type="button" className="sql-desktop-recent" disabled={busy} onClick={onConnectDatabase}>
                {p.name} · {engineLabel(p.kind)}
              </button>
            ))}
          </>
        ) : null}
      </div>
      <button type="button" className="sql-desktop-history">
        <IconHistory size={16} aria-hidden />
        <span>Query history</span>
        <span>{state.history.length}</span>
      </button>
    </aside>
  );
}
