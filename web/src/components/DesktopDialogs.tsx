// The desktop part of the page, loaded lazily and mounted only inside the native shell: the
// AI-apps, update and feedback dialogs, the menu actions handed over by the page, link
// interception.
import { useEffect, useRef, useState } from "react";
import { trackSqlEvent } from "../lib/analytics";
import { DesktopFeedback } from "../feedback/DesktopFeedback";
import { sqlClient } from "../lib/client";
import { nativeApp, nativeMcp, websiteBaseUrl } from "../lib/desktopBridge";
import { installLinkInterception, NO_WEBSITE_NOTICE, type LinkHost } from "../lib/links";
import { handleMcpCall } from "../lib/mcpDraft";
import type { McpUiCall } from "../lib/mcpSetup";
import { failureText } from "../lib/updateTracker";
import type { WorkspaceStore } from "../store/workspace";
import { useWorkspace } from "../store/useWorkspace";
import { ConnectAiAppsDialog } from "./dialogs/ConnectAiAppsDialog";
import { UpdateDialog, useUpdateTracker } from "./dialogs/UpdateDialog";

export interface DesktopDialogsProps {
  action: string;
  onActionHandled: (action: string) => void;
  workspace: WorkspaceStore;
  connectOpen: boolean;
  onConnectClose: () => void;
}

export function DesktopDialogs({ action, onActionHandled, workspace, connectOpen, onConnectClose }: DesktopDialogsProps) {
  const state = useWorkspace(workspace);
  const tracker = useUpdateTracker(nativeApp);
  const [version, setVersion] = useState("");
  const handled = useRef(onActionHandled);
  handled.current = onActionHandled;

  useEffect(
    () =>
      installLinkInterception(window as unknown as LinkHost, {
        websiteBase: websiteBaseUrl,
        // The back end's refusal of a link stays off the page.
        open: (url) => void nativeApp.openExternal(url).catch(() => undefined),
        missingWebsite: () => workspace.setNotice(NO_WEBSITE_NOTICE),
      }),
    [workspace],
  );

  useEffect(() => {
    let live = true;
    nativeApp.version().then(
      (v) => live && setVersion(v),
      (failure: unknown) => live && workspace.setError(failureText(failure)),
    );
    return () => {
      live = false;
    };
  }, [workspace]);

  // "sql-feedback" is the feedback part's; it clears the id itself.
  useEffect(() => {
    if (action === "" || action === "sql-feedback") return;
    if (action === "sql-updates") void tracker.check(true);
    handled.current(action);
  }, [action, tracker]);

  const onCall = (call: McpUiCall) =>
    void handleMcpCall(call, {
      bootstrap: sqlClient.bootstrap,
      addTab: (source, query, title) => workspace.addTab(source, query, title),
      setNotice: workspace.setNotice,
      setError: workspace.setError,
      track: trackSqlEvent,
      respond: nativeMcp.respond,
    });

  return (
    <>
      <ConnectAiAppsDialog workspace={workspace} state={state} opened={connectOpen} onClose={onConnectClose} onCall={onCall} mcp={nativeMcp} />
      <UpdateDialog tracker={tracker} version={version} state={state} />
      <DesktopFeedback action={action} onActionHandled={onActionHandled} workspace={workspace} />
    </>
  );
}

export default DesktopDialogs;
