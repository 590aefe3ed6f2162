// The assistant panel on the right of the page: configures the chat for SQL work.
import { lazy, Suspense, useCallback } from "react";
import { Text } from "@mantine/core";
import type { WorkspaceStore } from "../store/workspace";
import { useWorkspace } from "../store/useWorkspace";
import { trackSqlEvent } from "../lib/analytics";
import {
  assistantTools,
  CHANGE_SUMMARY,
  contextItems,
  contextPrompt,
  contextScope,
  editorToolNames,
  handleSqlToolCall,
  storageKey,
  suggestions,
  toolStateKey,
  type ToolCallContext,
} from "./sqlAssistant";

// Loaded with its libraries the first time the panel is shown.
const ChatComponent = lazy(() => import("./ChatComponent"));

const CHAT_MODES = ["chat", "agent-review", "agent"] as const;
// The maker's catalogue lists this workspace under slugs not known to this build.
const HIDDEN_ACTION_SLUGS: string[] = [];

interface Props {
  workspace: WorkspaceStore;
  onClose: () => void;
  onConnect: () => void;
}

export function AskAiPanel({ workspace, onClose, onConnect }: Props) {
  const view = useWorkspace(workspace);
  const onToolCall = useCallback(
    (name: string, args: Record<string, unknown>, signal: AbortSignal, context: ToolCallContext) =>
      handleSqlToolCall(workspace, name, args, signal, context),
    [workspace],
  );
  const key = storageKey(view);
  return (
    <aside className="sql-desktop-assistant" aria-label="Ask AI">
      <div className="sql-desktop-ai-note">
        <Text size="sm" fw={600}>Use your own AI, too</Text>
        <Text size="xs" c="dimmed">Connect Claude, Cursor, VS Code or Codex with source-specific permissions.</Text>
        <button type="button" className="sql-desktop-text-button" onClick={onConnect}>
          Connect AI Apps
        </button>
      </div>
      <Suspense fallback={<Text size="sm" p="md" role="status">Loading SQL assistant...</Text>}>
        <ChatComponent
          key={key}
          storageKey={key}
          variant="sidebar"
          minHeight={0}
          assistantName="SQL assistant"
          onClose={onClose}
          composerPlaceholder="Explain, draft or fix a SQLite query..."
          hiddenActionToolSlugs={HIDDEN_ACTION_SLUGS}
          onRun={() => trackSqlEvent("ask_ai")}
          chatModes={[...CHAT_MODES]}
          contextScopeId={contextScope(view)}
          suggestions={suggestions(view)}
          contextItems={contextItems(view)}
          customTools={assistantTools(view)}
          reviewToolNames={editorToolNames}
          onCustomToolCall={onToolCall}
          toolStateKey={toolStateKey(view)}
          canUndoChange={view.undo !== null}
          onUndoChange={workspace.undoEdit}
          {...(view.undo ? { changeSummary: CHANGE_SUMMARY } : {})}
          contextPrompt={contextPrompt(view)}
        />
      </Suspense>
    </aside>
  );
}
