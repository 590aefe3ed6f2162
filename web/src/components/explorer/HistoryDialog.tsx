import { Button, Modal, Text } from "@mantine/core";
import { EXPLORER_TEXT, historyMeta } from "../../lib/explorer";
import type { WorkspaceStore, WorkspaceView } from "../../store/workspace";
import { tryOpenTab } from "./tabs";

interface Props {
  workspace: WorkspaceStore;
  state: WorkspaceView;
  opened: boolean;
  onClose: () => void;
}

export function HistoryDialog({ workspace, state, opened, onClose }: Props) {
  return (
    <Modal opened={opened} onClose={onClose} title={EXPLORER_TEXT.historyTitle} size="lg">
      <Text size="sm" c="dimmed">{EXPLORER_TEXT.historyIntro}</Text>
      {state.history.length === 0 ? (
        <Text size="sm" mt="md">{EXPLORER_TEXT.historyEmpty}</Text>
      ) : (
        <Button size="compact-xs" variant="default" color="red" mt="sm" onClick={workspace.clearHistory}>
          {EXPLORER_TEXT.historyClear}
        </Button>
      )}
      {state.history.map((entry, i) => (
        <div key={`${entry.at}:${i}`} className="sql-desktop-history-entry">
          <Text size="xs" c="dimmed">{historyMeta(entry)}</Text>
          <Button
            size="compact-xs"
            variant="subtle"
            my={4}
            onClick={() => {
              if (!tryOpenTab(workspace, () => workspace.addTab(entry.source, entry.query, "History draft"))) return;
              if (entry.cut) workspace.setNotice(EXPLORER_TEXT.historyCutDraft);
              onClose();
            }}
          >
            Restore as draft
          </Button>
          <pre>{entry.query}</pre>
        </div>
      ))}
    </Modal>
  );
}
