import { lazy, memo, Suspense, useCallback, useEffect, useRef, useState } from "react";
import type { EditorView } from "@uiw/react-codemirror";
import { ActionIcon, Badge, Button, Menu, Modal, Text, Title } from "@mantine/core";
import {
  IconDatabase,
  IconFolderOpen,
  IconHelp,
  IconPlug,
  IconSettings,
  IconSparkles,
} from "@tabler/icons-react";
import { WorkspaceStore } from "../store/workspace";
import { useWorkspace } from "../store/useWorkspace";
import { Explorer } from "./explorer/Explorer";
import { OpenMenu } from "./OpenMenu";
import { DropOverlay } from "./StartScreen";
import { ErrorAlert, NoticeBar, StatusBar } from "./StoreLines";
import { useNativeEvents } from "./useNativeEvents";
import { currentStatement, Workbench } from "./Workbench";
import { ConnectDatabaseDialog } from "./dialogs/ConnectDatabaseDialog";
import { HelpDialog } from "./dialogs/HelpDialog";
import { AskAiPanel } from "../assistant/AskAiPanel";
import { UsageSwitch } from "../analytics/UsageSwitch";
import type { Profile } from "../lib/types";

// Only the native shell needs the desktop part, so a browser never loads it.
const DesktopDialogs = memo(lazy(() => import("./DesktopDialogs")));
// Sections that depend on neither the result nor the busy flag: a run does not render them again.
const Help = memo(HelpDialog);

interface HeaderToolsProps {
  workspace: WorkspaceStore;
  nativeShell: boolean;
  assistantOpen: boolean;
  onToggleAssistant: () => void;
  onConnectAi: () => void;
  onHelp: () => void;
  onMenuAction: (id: string) => void;
}

const HeaderTools = memo(function HeaderTools(props: HeaderToolsProps) {
  const { workspace, nativeShell, assistantOpen, onToggleAssistant, onConnectAi, onHelp, onMenuAction } = props;
  return (
    <>
      <Button size="xs" variant={assistantOpen ? "light" : "subtle"} leftSection={<IconSparkles size={16} />} onClick={onToggleAssistant}>
        Ask AI
      </Button>
      <Button size="xs" variant="subtle" onClick={onConnectAi}>
        Connect AI Apps
      </Button>
      <Button size="xs" variant="subtle" leftSection={<IconHelp size={16} />} onClick={onHelp}>
        Help
      </Button>
      <Menu position="bottom-end">
        <Menu.Target>
          <ActionIcon variant="subtle" color="gray" aria-label="App settings">
            <IconSettings size={18} />
          </ActionIcon>
        </Menu.Target>
        <Menu.Dropdown>
          <Menu.Item onClick={() => onMenuAction("sql-updates")}>Check for updates</Menu.Item>
          <Menu.Item onClick={() => onMenuAction("sql-feedback")}>Send feedback</Menu.Item>
          {nativeShell ? <UsageSwitch workspace={workspace} /> : null}
        </Menu.Dropdown>
      </Menu>
    </>
  );
});

export function WorkspacePage() {
  const [workspace] = useState(() => new WorkspaceStore());
  // Restored after the first commit, so that the first render (pre-rendered by the build and
  // hydrated here) is the initial state.
  useEffect(() => void workspace.restoreWorkspace(), [workspace]);
  useEffect(() => {
    const leave = () => workspace.dispose();
    window.addEventListener("pagehide", leave);
    return () => window.removeEventListener("pagehide", leave);
  }, [workspace]);
  const state = useWorkspace(workspace);

  const [assistantOpen, setAssistantOpen] = useState(false);
  const [aiAppsRequested, setAiAppsRequested] = useState(false);
  const [connectOpen, setConnectOpen] = useState(false);
  const [helpOpen, setHelpOpen] = useState(false);
  const [connectProfile, setConnectProfile] = useState<Profile | null>(null);

  const openConnectDatabase = () => {
    workspace.setError("");
    setConnectProfile(null);
    setConnectOpen(true);
  };
  const openSavedConnection = (profile: Profile) => {
    workspace.setError("");
    setConnectProfile(profile);
    setConnectOpen(true);
  };
  const editorRef = useRef<EditorView | null>(null);
  const native = useNativeEvents(workspace, {
    currentSql: () => currentStatement(workspace.getSnapshot(), editorRef.current),
    openHelp: () => setHelpOpen(true),
    openConnectAi: () => setAiAppsRequested(true),
    openConnectDatabase: () => {
      setConnectProfile(null);
      setConnectOpen(true);
    },
  });
  const blocked = !state.ready || !!state.busy;
  const { setPendingMenuAction } = native;
  // Clears only the id that was handled: a choice that came meanwhile stays pending.
  const clearMenuAction = useCallback(
    (handled: string) => setPendingMenuAction((current) => (current === handled ? "" : current)),
    [setPendingMenuAction],
  );
  const toggleAssistant = useCallback(() => setAssistantOpen((open) => !open), []);
  const requestAiApps = useCallback(() => setAiAppsRequested(true), []);
  const closeAiApps = useCallback(() => setAiAppsRequested(false), []);
  const openHelp = useCallback(() => setHelpOpen(true), []);
  const closeHelp = useCallback(() => setHelpOpen(false), []);

  return (
    <main className="sql-desktop" aria-label="Corvelle Works SQL workspace">
      <header className="sql-desktop-header">
        <IconDatabase size={21} aria-hidden />
        <Title order={1} size="sm" fw={650}>
          Corvelle Works SQL
        </Title>
        <Badge className="sql-desktop-badge" size="xs" variant="outline" color="gray">
          Development preview
        </Badge>
        <div className="sql-desktop-header-actions">
          <OpenMenu workspace={workspace} onConnectDatabase={openConnectDatabase}>
            <Button variant="default" size="xs" leftSection={<IconFolderOpen size={16} />} disabled={blocked}>
              Open
            </Button>
          </OpenMenu>
          <Button variant="default" size="xs" leftSection={<IconPlug size={16} />} disabled={blocked} onClick={openConnectDatabase}>
            Connect database
          </Button>
          <HeaderTools
            workspace={workspace}
            nativeShell={native.nativeShell}
            assistantOpen={assistantOpen}
            onToggleAssistant={toggleAssistant}
            onConnectAi={requestAiApps}
            onHelp={openHelp}
            onMenuAction={setPendingMenuAction}
          />
        </div>
      </header>
      <ErrorAlert workspace={workspace} state={state} />
      <NoticeBar workspace={workspace} state={state} />
      <div className="sql-desktop-body">
        <Explorer workspace={workspace} state={state} onConnectDatabase={openConnectDatabase} onOpenProfile={openSavedConnection} />
        <Workbench workspace={workspace} state={state} onConnectDatabase={openConnectDatabase} editorRef={editorRef} />
        {assistantOpen ? (
          <AskAiPanel workspace={workspace} onClose={() => setAssistantOpen(false)} onConnect={() => setAiAppsRequested(true)} />
        ) : null}
      </div>
      <StatusBar workspace={workspace} state={state} externalSource={native.externalSource} />
      {native.dragActive ? <DropOverlay /> : null}
      <Modal
        opened={aiAppsRequested && !native.nativeShell}
        onClose={() => setAiAppsRequested(false)}
        title="Native app required"
        centered
      >
        <Text size="sm">MCP is available inside Corvelle Works SQL, not in this browser preview.</Text>
      </Modal>
      {native.nativeShell ? (
        <Suspense fallback={null}>
          <DesktopDialogs
            action={native.pendingMenuAction}
            onActionHandled={clearMenuAction}
            workspace={workspace}
            connectOpen={aiAppsRequested}
            onConnectClose={closeAiApps}
          />
        </Suspense>
      ) : null}
      <Help opened={helpOpen} onClose={closeHelp} />
      {connectOpen ? (
        <ConnectDatabaseDialog workspace={workspace} state={state} profile={connectProfile} onClose={() => setConnectOpen(false)} />
      ) : null}
    </main>
  );
}
