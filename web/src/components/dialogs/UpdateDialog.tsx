import { useEffect, useState, useSyncExternalStore } from "react";
import { Alert, Button, Modal, Progress, Stack, Text } from "@mantine/core";
import { UpdateTracker, type UpdateBridge } from "../../lib/updateTracker";
import type { WorkspaceFields } from "../../lib/workspaceShape";

// One tracker per page: timers and the progress subscription from mount to unmount.
export function useUpdateTracker(bridge: UpdateBridge): UpdateTracker {
  const [tracker] = useState(() => new UpdateTracker(bridge));
  useSyncExternalStore(tracker.subscribe, tracker.getSnapshot);
  useEffect(() => {
    tracker.start();
    return () => tracker.stop();
  }, [tracker]);
  return tracker;
}

export type UpdateWorkspace = Pick<WorkspaceFields, "busy" | "transactions" | "storageError">;

interface Props {
  tracker: UpdateTracker;
  version: string;
  state: UpdateWorkspace;
}

export const installBlocked = (w: UpdateWorkspace) =>
  !!w.busy || (w.storageError ?? "") !== "" || Object.values(w.transactions ?? {}).some(Boolean);

export function UpdateDialog({ tracker, version, state: fields }: Props) {
  const { state } = useSyncExternalStore(tracker.subscribe, tracker.getSnapshot);
  const close = () => {
    tracker.setDialogOpen(false);
    tracker.dismiss();
  };
  let body;
  switch (state.status) {
    case "idle":
    case "checking":
      body = <Text size="sm">Checking for updates...</Text>;
      break;
    case "none":
      body = <Text size="sm">{"Corvelle Works SQL " + version + " is up to date."}</Text>;
      break;
    case "error":
      body = <Alert color="red">{state.message}</Alert>;
      break;
    case "available":
      body = (
        <Stack gap="sm">
          <Text size="sm">{"Version " + state.info.version + " is available."}</Text>
          {state.info.notes !== null && state.info.notes !== undefined && (
            <Text size="sm" style={{ whiteSpace: "pre-wrap" }}>{state.info.notes}</Text>
          )}
          <Text size="xs" c="dimmed">Save files and finish transactions before restarting.</Text>
          <Button disabled={installBlocked(fields)} onClick={() => void tracker.install()} style={{ alignSelf: "flex-start" }}>
            Install and restart
          </Button>
        </Stack>
      );
      break;
    case "installing":
      body = (
        <Stack gap="sm">
          <Text size="sm">Installing update...</Text>
          {state.progress === null ? (
            <Progress value={100} animated striped aria-label="Update download" />
          ) : (
            <Progress value={state.progress} aria-label="Update download" />
          )}
        </Stack>
      );
      break;
  }
  return (
    <Modal opened={tracker.shown} onClose={close} title="SQL app updates">
      {body}
    </Modal>
  );
}
