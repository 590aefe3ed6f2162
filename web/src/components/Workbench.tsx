import { Button, CloseButton, Text } from "@mantine/core";
import type { WorkspaceStore, WorkspaceView } from "../store/workspace";
import { StartScreen } from "./StartScreen";
import { CsvTabContent } from "./csv/CsvView";

interface Props {
  workspace: WorkspaceStore;
  state: WorkspaceView;
  onConnectDatabase: () => void;
}

export function Workbench({ workspace, state, onConnectDatabase }: Props) {
  const tab = state.tab;
  return (
    <section className="sql-desktop-workbench" aria-label="Workbench">
      {state.tabs.length > 0 ? (
        <div className="sql-desktop-query-tabs" role="tablist">
          {state.tabs.map((t) => (
            <div key={t.id} className={`sql-desktop-query-tab${t.id === state.activeTab ? " is-active" : ""}`}>
              <button type="button" role="tab" aria-selected={t.id === state.activeTab} onClick={() => workspace.setActiveTab(t.id)}>
                {t.title}
              </button>
              <CloseButton size="xs" aria-label={`Close ${t.title}`} onClick={() => workspace.closeTab(t.id)} />
            </div>
          ))}
        </div>
      ) : null}
      {!tab ? (
        <StartScreen workspace={workspace} state={state} onConnectDatabase={onConnectDatabase} />
      ) : tab.kind === "csv" ? (
        <CsvTabContent sourceId={tab.source} workspace={workspace} state={state} />
      ) : (
        <>
          <div className="sql-desktop-toolbar">
            <Button size="xs" disabled={!!state.busy} onClick={() => void workspace.run()}>
              Run
            </Button>
            <Text size="xs" c="dimmed">{state.database ? state.database.name : "Choose database"}</Text>
          </div>
          <div className="sql-desktop-editor">
            <textarea
              aria-label="SQL editor"
              value={tab.query}
              readOnly={!!state.busy}
              spellCheck={false}
              style={{ width: "100%", boxSizing: "border-box", border: 0, resize: "none", background: "transparent", color: "inherit", fontFamily: "var(--sql-mono)" }}
              onChange={(e) => workspace.updateQuery(tab.id, e.currentTarget.value)}
            />
          </div>
          <div className="sql-desktop-results" />
        </>
      )}
    </section>
  );
}
