import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { ActionIcon, Button, CloseButton, Group, Modal, Select, Text, TextInput, Tooltip } from "@mantine/core";
import { useColorScheme } from "@mantine/hooks";
import { IconBraces, IconFileCode, IconFileSpreadsheet, IconPlayerPlay, IconPlug, IconPlus } from "@tabler/icons-react";
import type { EditorView } from "@uiw/react-codemirror";
import { engineLabel, errorText, isDatabase, type QueryTab } from "../lib/client";
import { formatDraftWith } from "../editor/format";
import { currentStatementOf, dialectOf } from "../editor/statement";
import { ResultsPanel } from "../results/ResultsPanel";
import { MESSAGES, type WorkspaceStore, type WorkspaceView } from "../store/workspace";
import { StartScreen } from "./StartScreen";
import { CsvTabContent } from "./csv/CsvView";

const SqlEditor = lazy(() => import("../editor/SqlEditor"));

interface Props {
  workspace: WorkspaceStore;
  state: WorkspaceView;
  onConnectDatabase: () => void;
  editorRef: { current: EditorView | null };
}

export const MCP_NOTICE = "Latest read-only query from a connected AI app. New MCP queries replace this tab without switching to it.";

function TabIcon({ tab }: { tab: QueryTab }) {
  if (tab.kind === "csv") return <IconFileSpreadsheet size={14} />;
  if (tab.kind === "mcp") return <IconPlug size={14} />;
  return <IconFileCode size={14} />;
}

// The SQL the run key, "Run statement" and "Explain" act on, read at the moment of use.
export function currentStatement(state: WorkspaceView, view: EditorView | null): string {
  return currentStatementOf(view?.state, state.tab?.query ?? "", dialectOf(state.database?.kind));
}

export function Workbench({ workspace, state, onConnectDatabase, editorRef }: Props) {
  const tab = state.tab;
  const busy = !!state.busy;
  const [renaming, setRenaming] = useState<{ id: string; text: string } | null>(null);
  const [closing, setClosing] = useState<string | null>(null);
  const tabButtons = useRef(new Map<string, HTMLButtonElement>());
  const dark = useColorScheme("dark") === "dark";

  const activate = (t: QueryTab) => {
    workspace.setActiveTab(t.id);
    workspace.setSelected(t.source);
  };
  const requestClose = (t: QueryTab) => {
    if (t.kind === undefined && t.query.trim() !== "") setClosing(t.id);
    else workspace.closeTab(t.id);
  };
  const newTab = () => {
    try {
      workspace.addTab(state.defaultDatabase?.id ?? "");
    } catch (failure) {
      workspace.setError(errorText(failure));
    }
  };
  const onTabKey = (event: KeyboardEvent<HTMLButtonElement>, index: number) => {
    const count = state.tabs.length;
    const target =
      event.key === "ArrowRight" ? (index + 1) % count
      : event.key === "ArrowLeft" ? (index - 1 + count) % count
      : event.key === "Home" ? 0
      : event.key === "End" ? count - 1
      : -1;
    if (target < 0) return;
    event.preventDefault();
    const t = state.tabs[target]!;
    activate(t);
    tabButtons.current.get(t.id)?.focus();
  };

  const runKey = useCallback(() => {
    if (workspace.isBusy) return;
    void workspace.run(currentStatement(workspace.getSnapshot(), editorRef.current));
  }, [workspace, editorRef]);

  const refuseDraft = useCallback(() => workspace.setError(MESSAGES.draftLimit), [workspace]);

  const database = state.database;
  // By id: a run gives the database record a new revision, and a new map reconfigures the editor.
  const databaseId = database?.id;
  const schemaSourceId = state.schemaSource?.id;
  const schemaMap = useMemo(() => {
    const map: Record<string, string[]> = {};
    if (databaseId !== undefined && schemaSourceId === databaseId) {
      for (const o of state.schema) map[o.namespace ? `${o.namespace}.${o.name}` : o.name] = o.columns.map((c) => c.name);
    }
    return map;
  }, [state.schema, schemaSourceId, databaseId]);

  useEffect(() => {
    if (!tab) editorRef.current = null;
  }, [tab, editorRef]);
  // With many tabs the strip scrolls: the active one is brought into view.
  useEffect(() => {
    tabButtons.current.get(state.activeTab)?.parentElement?.scrollIntoView?.({ block: "nearest", inline: "nearest" });
  }, [state.activeTab, state.tabs.length]);

  const blank = !tab || tab.query.trim() === "";
  const transaction = database ? !!state.transactions[database.id] : false;
  const showTransactionButtons = !!database && (database.writable || transaction);
  const databases = state.sources.filter((s) => isDatabase(s));

  const explain = () => {
    const text = currentStatement(state, editorRef.current);
    if (!database) return;
    void workspace.action("Inspecting query plan", () => workspace.assistantPlan(text), database.id);
  };
  const formatDraft = async () => {
    if (!tab) return;
    let format: typeof import("sql-formatter").format;
    try {
      ({ format } = await import("sql-formatter"));
    } catch (failure) {
      workspace.setError(errorText(failure));
      return;
    }
    const formatted = formatDraftWith(format, tab.query, database?.kind);
    if (formatted.error !== undefined) workspace.setError(formatted.error);
    else workspace.updateQuery(tab.id, formatted.text);
  };

  return (
    <section className="sql-desktop-workbench" aria-label="Editor and results">
      {state.tabs.length > 0 ? (
        <div className="sql-desktop-query-tabs" role="tablist" aria-label="SQL queries">
          {state.tabs.map((t, index) => {
            const active = t.id === state.activeTab;
            return (
              <div key={t.id} className={`sql-desktop-query-tab${active ? " is-active" : ""}`}>
                <button
                  type="button"
                  role="tab"
                  id={`tab-${t.id}`}
                  aria-selected={active}
                  aria-controls="sql-query-editor"
                  tabIndex={active ? 0 : -1}
                  ref={(el) => {
                    if (el) tabButtons.current.set(t.id, el);
                    else tabButtons.current.delete(t.id);
                  }}
                  onClick={() => activate(t)}
                  onDoubleClick={() => setRenaming({ id: t.id, text: t.title })}
                  onKeyDown={(e) => onTabKey(e, index)}
                >
                  <TabIcon tab={t} />
                  {t.title}
                </button>
                <CloseButton size="xs" aria-label={`Close ${t.title}`} onClick={() => requestClose(t)} />
              </div>
            );
          })}
          <Tooltip label="New query tab (Ctrl+T)">
            <ActionIcon className="sql-desktop-query-tabs-add" variant="subtle" color="gray" size="sm" mx={6} aria-label="New query tab" onClick={newTab}>
              <IconPlus size={15} />
            </ActionIcon>
          </Tooltip>
        </div>
      ) : null}
      {!tab ? (
        <StartScreen workspace={workspace} state={state} onConnectDatabase={onConnectDatabase} />
      ) : tab.kind === "csv" ? (
        <CsvTabContent sourceId={tab.source} workspace={workspace} state={state} />
      ) : (
        <>
          <div className="sql-desktop-toolbar">
            <Select
              size="xs"
              w={220}
              aria-label="Query database"
              placeholder="Choose database"
              disabled={busy}
              data={databases.map((s) => ({
                value: s.id,
                label: `${s.name} · ${engineLabel(s.kind)}${s.writable ? " · writable" : ""}`,
              }))}
              value={database?.id ?? null}
              onChange={(id) => id && workspace.bindTab(id)}
            />
            <Button size="compact-xs" leftSection={<IconPlayerPlay size={12} />} disabled={!database || busy || blank} onClick={runKey}>
              Run statement
            </Button>
            <Button size="compact-xs" variant="default" disabled={!database || busy || blank} onClick={() => void workspace.run()}>
              Run script
            </Button>
            <Text size="xs" c="dimmed">Ctrl+Enter</Text>
            <Button size="compact-xs" variant="default" disabled={!database || busy || blank} onClick={explain}>
              Explain
            </Button>
            <Button size="compact-xs" variant="default" leftSection={<IconBraces size={12} />} disabled={busy || tab.query === ""} onClick={() => void formatDraft()}>
              Format
            </Button>
            <Button size="compact-xs" variant="default" disabled={busy} onClick={() => void workspace.save()}>
              Save SQL...
            </Button>
            <Button size="compact-xs" variant="subtle" onClick={() => setRenaming({ id: tab.id, text: tab.title })}>
              Rename
            </Button>
            {showTransactionButtons ? (
              <Group gap={6}>
                <Button size="compact-xs" variant="default" disabled={busy || transaction} onClick={() => void workspace.run("BEGIN")}>
                  Begin
                </Button>
                <Button size="compact-xs" variant="default" disabled={busy || !transaction} onClick={() => void workspace.run("COMMIT")}>
                  Commit
                </Button>
                <Button size="compact-xs" color="orange" disabled={busy || !transaction} onClick={() => void workspace.run("ROLLBACK")}>
                  Rollback
                </Button>
              </Group>
            ) : null}
          </div>
          {tab.kind === "mcp" ? (
            <div className="sql-desktop-notice" role="status">
              <Text size="xs">{MCP_NOTICE}</Text>
            </div>
          ) : null}
          {transaction && database ? (
            <div className="sql-desktop-transaction" role="status">
              Transaction open in {database.name}. Changes are not committed. Commit or roll back before closing.
            </div>
          ) : null}
          <div className="sql-desktop-editor" id="sql-query-editor" role="tabpanel" aria-labelledby={`tab-${tab.id}`}>
            <Suspense fallback={<Text size="sm" p={12} role="status">Loading SQL editor...</Text>}>
              <SqlEditor
                key={tab.id}
                value={tab.query}
                kind={database?.kind}
                schema={schemaMap}
                readOnly={busy}
                dark={dark}
                labelledBy={`tab-${tab.id}`}
                onChange={(text) => workspace.updateQuery(tab.id, text)}
                onRefused={refuseDraft}
                onRunKey={runKey}
                onView={(view) => (editorRef.current = view)}
              />
            </Suspense>
          </div>
          <ResultsPanel workspace={workspace} state={state} />
        </>
      )}
      <Modal opened={renaming !== null} onClose={() => setRenaming(null)} title="Rename query" centered>
        <form
          onSubmit={(e) => {
            e.preventDefault();
            const title = renaming?.text.trim().slice(0, 100) ?? "";
            if (renaming && title) {
              workspace.renameTab(renaming.id, title);
              setRenaming(null);
            }
          }}
        >
          <TextInput
            data-autofocus
            aria-label="Query name"
            maxLength={100}
            value={renaming?.text ?? ""}
            onChange={(e) => {
              const text = e.currentTarget.value;
              setRenaming((r) => (r ? { ...r, text } : r));
            }}
          />
          <Group justify="flex-end" mt="md">
            <Button type="submit" disabled={!renaming || renaming.text.trim() === ""}>
              Rename
            </Button>
          </Group>
        </form>
      </Modal>
      <Modal opened={closing !== null} onClose={() => setClosing(null)} title="Close this query draft?" centered>
        <Text size="sm">
          Closing removes this tab from recovery. Save important SQL to a file first. Executed database changes are not
          undone.
        </Text>
        <Group justify="flex-end" mt="md">
          <Button variant="default" onClick={() => setClosing(null)}>
            Keep open
          </Button>
          <Button
            color="red"
            onClick={() => {
              if (closing) workspace.closeTab(closing);
              setClosing(null);
            }}
          >
            Close draft
          </Button>
        </Group>
      </Modal>
    </section>
  );
}
