// Inside the shell: the launch event, the feedback dialog for the menu id sql-feedback and the
// application version it sends.
import { useEffect, useState } from "react";
import { nativeBridge } from "../lib/native";
import { analyticsEnabled, failureText, trackSqlEvent } from "../analytics/usage";
import { USAGE_UNREADABLE } from "../analytics/UsageSwitch";
import { FeedbackDialog } from "./FeedbackDialog";

interface Props {
  action: string;
  onActionHandled: (action: string) => void;
  workspace: { setError: (text: string) => void };
}

export function DesktopFeedback({ action, onActionHandled, workspace }: Props) {
  const [open, setOpen] = useState(false);
  const [version, setVersion] = useState("");
  // Once per page start inside the shell.
  useEffect(() => {
    try {
      analyticsEnabled();
    } catch (failure) {
      workspace.setError(USAGE_UNREADABLE + failureText(failure));
    }
    trackSqlEvent("launch");
  }, [workspace]);
  useEffect(() => {
    const bridge = nativeBridge();
    if (!bridge) return;
    Promise.resolve()
      .then(() => bridge.version())
      .then(
        (v) => setVersion(String(v)),
        (failure: unknown) => workspace.setError(failureText(failure)),
      );
  }, [workspace]);
  useEffect(() => {
    if (action !== "sql-feedback") return;
    setOpen(true);
    onActionHandled(action);
  }, [action, onActionHandled]);
  return <FeedbackDialog opened={open} onClose={() => setOpen(false)} appVersion={version} />;
}
