// The store's error alert, notice bar, draft-recovery dialog and status bar.
import { useState } from "react";
import { Alert, Button, CloseButton, Modal, Stack, Text } from "@mantine/core";
import { isDatabase } from "../lib/client";
import type { WorkspaceStore, WorkspaceView } from "../store/workspace";

interface Props {
  workspace: WorkspaceStore;
  state: WorkspaceView;
}

export function ErrorAlert({ workspace, state }: Props) {
  const [recoveryOpen, setRecoveryOpen] = useState(false);
  const anyTransaction = Object.values(state.transactions).some(Boolean);
  return (
    <>
      {state.storageError ? (
        <Alert color="red" title="Draft recovery needs attention" radius={0}>
          <Stack gap={8} align="flex-start">
            <Text size="sm">{state.storageError}</Text>
            <Button size="xs" color="red" variant="light" onClick={() => setRecoveryOpen(true)}>
              Recovery options
            </Button>
          </Stack>
        </Alert>
      ) : state.error ? (
        <Alert
          color="red"
          title="Operation could not complete"
          radius={0}
          withCloseButton
          closeButtonLabel="Close"
          onClose={() => workspace.setError("")}
        >
          {state.error}
        </Alert>
      ) : null}
      <Modal opened={recoveryOpen} onClose={() => setRecoveryOpen(false)} title="Local draft recovery" centered>
        <Stack>
          <Text size="sm">
            Save important SQL to files first. Retrying replaces the old recovery record with the current workspace,
            including current drafts. This replacement cannot be undone.
          </Text>
          <Button
            onClick={() => {
              workspace.replaceRecovery();
              setRecoveryOpen(false);
            }}
          >
            Replace recovery with current workspace
          </Button>
          <Text size="sm">
            If storage is unavailable or full, you can quit without recovery. Any drafts not already saved may be lost.
            Database files are not deleted.
          </Text>
          <Button
            color="red"
            variant="light"
            disabled={!!state.busy || anyTransaction}
            onClick={() => void workspace.quitWithoutRecovery()}
          >
            Quit without saving draft recovery
          </Button>
          <Button variant="default" onClick={() => setRecoveryOpen(false)}>
            Keep working
          </Button>
        </Stack>
      </Modal>
    </>
  );
}

export function NoticeBar({ workspace, state }: Props) {
  if (!state.notice) return null;
  return (
    <div className="sql-desktop-notice" role="status">
      <Text size="sm">{state.notice}</Text>
      <CloseButton size="sm" aria-label="Dismiss notice" onClick={() => workspace.setNotice("")} />
    </div>
  );
}

export function StatusBar({ workspace, state, externalSource }: Props & { externalSource: string | null }) {
  const externalName = externalSource
    ? (state.sources.find((s) => s.id === externalSource)?.name ?? "exposed source")
    : "";
  const text = state.busy
    ? state.busy.label
    : externalSource
      ? `MCP query → ${externalName}`
      : state.ready
        ? "Local workspace · no database cloud sync"
        : "Restoring workspace...";
  const databases = state.sources.filter((s) => isDatabase(s)).length;
  return (
    <footer className="sql-desktop-status">
      <div className="sql-desktop-status-main">
        <Text size="xs" truncate>{text}</Text>
        {state.busy && state.busy.source ? (
          <Button size="compact-xs" variant="light" color="red" onClick={() => void workspace.cancelBusy()}>
            Cancel operation
          </Button>
        ) : null}
        {!state.busy && externalSource ? (
          <Button size="compact-xs" variant="light" color="red" onClick={() => void workspace.cancelExternal()}>
            Cancel MCP query
          </Button>
        ) : null}
      </div>
      <Text size="xs" c="dimmed">
        {databases} databases · drafts {state.storageError ? "not protected" : "saved locally"}
      </Text>
    </footer>
  );
}
