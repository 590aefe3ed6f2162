import { useState } from "react";
import { ActionIcon, CloseButton, Text } from "@mantine/core";
import { IconDatabase, IconFileCode, IconFileSpreadsheet, IconHistory, IconPlus } from "@tabler/icons-react";
import { engineLabel, isDatabase, sqlClient } from "../../lib/client";
import { EXPLORER_TEXT, shownRecent } from "../../lib/explorer";
import type { Profile, SourceRecord } from "../../lib/types";
import type { WorkspaceStore, WorkspaceView } from "../../store/workspace";
import { OpenMenu } from "../OpenMenu";
import { DatabaseDetail, setWritable, WriteConfirmDialog } from "./DatabaseDetail";
import { HistoryDialog } from "./HistoryDialog";

interface Props {
  workspace: WorkspaceStore;
  state: WorkspaceView;
  onConnectDatabase: () => void;
  onOpenProfile?: (profile: Profile) => void;
}

function SourceIcon({ source }: { source: SourceRecord }) {
  if (source.kind === "csv") return <IconFileSpreadsheet size={16} />;
  if (source.kind === "sql") return <IconFileCode size={16} />;
  return <IconDatabase size={16} />;
}

function openQueryDraft(workspace: WorkspaceStore, source: SourceRecord) {
  void workspace.action("Reading SQL file", async () => {
    const text = await sqlClient.readQuery(source.id);
    workspace.addTab(workspace.getSnapshot().database?.id ?? "", text, source.name);
  });
}

export function Explorer({ workspace, state, onConnectDatabase, onOpenProfile }: Props) {
  // Shared by every database and kept across selections.
  const [search, setSearch] = useState("");
  const [confirming, setConfirming] = useState("");
  const [historyOpen, setHistoryOpen] = useState(false);
  const busy = !!state.busy;
  const recent = shownRecent(state.recent, state.sources);
  const confirmSource = state.sources.find((s) => s.id === confirming);

  return (
    <aside className="sql-desktop-explorer" aria-label="Explorer">
      <div className="sql-desktop-section-heading">
        <Text fw={650} size="sm">Explorer</Text>
        <OpenMenu workspace={workspace} onConnectDatabase={() => onConnectDatabase()}>
          <ActionIcon variant="subtle" color="gray" size="sm" aria-label="Open or create a source" disabled={busy}>
            <IconPlus size={15} />
          </ActionIcon>
        </OpenMenu>
      </div>
      <div className="sql-desktop-explorer-scroll">
        {state.sources.length === 0 ? (
          <Text className="sql-desktop-explorer-empty" size="sm" c="dimmed">{EXPLORER_TEXT.empty}</Text>
        ) : null}
        {state.sources.map((source) => {
          const selected = source.id === state.selected;
          return (
            <div key={source.id}>
              <div className={`sql-desktop-source${selected ? " is-selected" : ""}`}>
                <button
                  type="button"
                  className="sql-desktop-source-name"
                  title={source.path}
                  onClick={() => {
                    if (source.kind !== "csv") return workspace.setSelected(source.id);
                    try {
                      workspace.openCsv(source.id);
                    } catch (failure) {
                      workspace.setError(failure instanceof Error ? failure.message : String(failure));
                    }
                  }}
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
              {selected && isDatabase(source) ? (
                <DatabaseDetail
                  workspace={workspace}
                  state={state}
                  source={source}
                  search={search}
                  onSearch={setSearch}
                  onEnableWrites={() => setConfirming(source.id)}
                />
              ) : null}
              {selected && source.kind === "sql" ? (
                <div className="sql-desktop-schema">
                  <button type="button" className="sql-desktop-text-button" onClick={() => openQueryDraft(workspace, source)}>
                    Open query draft
                  </button>
                </div>
              ) : null}
            </div>
          );
        })}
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
            {state.profiles.map((p, i) => (
              <button
                key={`${i}:${p.name}`}
                type="button"
                className="sql-desktop-recent"
                disabled={busy}
                onClick={() => {
                  workspace.setError("");
                  if (onOpenProfile) onOpenProfile(p);
                  else onConnectDatabase();
                }}
              >
                {p.name} · {engineLabel(p.kind)}
              </button>
            ))}
          </>
        ) : null}
      </div>
      <button type="button" className="sql-desktop-history" onClick={() => setHistoryOpen(true)}>
        <IconHistory size={16} aria-hidden />
        <span>Query history</span>
        <span>{state.history.length}</span>
      </button>
      <WriteConfirmDialog
        source={confirmSource}
        onClose={() => setConfirming("")}
        onConfirm={() => {
          setConfirming("");
          setWritable(workspace, confirming, true);
        }}
      />
      <HistoryDialog workspace={workspace} state={state} opened={historyOpen} onClose={() => setHistoryOpen(false)} />
    </aside>
  );
}
