import { useEffect, useRef, useState } from "react";
import { Alert, Button, Code, Group, Modal, NativeSelect, Stack, Switch, Text } from "@mantine/core";
import { errorText, sqlClient } from "../../lib/client";
import {
  AI_APPS,
  footerText,
  missingSnippetLine,
  NO_COMMAND,
  rowsSwitch,
  schemaSwitch,
  setupSnippet,
  type GrantFlags,
  type McpBridge,
  type McpStatus,
  type McpUiCall,
} from "../../lib/mcpSetup";
import { shellMcp } from "../../lib/shellBridges";
import type { SourceRecord } from "../../lib/types";
import type { WorkspaceActions, WorkspaceFields } from "../../lib/workspaceShape";
import { copyText } from "../../lib/clipboard";


interface Props {
  workspace: Pick<WorkspaceActions, "action" | "addSource">;
  state: Pick<WorkspaceFields, "sources">;
  opened: boolean;
  onClose: () => void;
  // The handler of drafted queries; the subscription lives as long as this component.
  onCall?: (call: McpUiCall) => void;
  mcp?: McpBridge;
  grant?: (id: string, schema: boolean, rows: boolean) => Promise<SourceRecord>;
}

export function ConnectAiAppsDialog({ workspace, state, opened, onClose, onCall, mcp = shellMcp, grant = sqlClient.grant }: Props) {
  const [status, setStatus] = useState<McpStatus | null>(null);
  const [error, setError] = useState("");
  const [app, setApp] = useState<string>("Claude Desktop");
  const [copied, setCopied] = useState(false);
  const handler = useRef(onCall);
  handler.current = onCall;

  useEffect(() => {
    let live = true;
    mcp.status().then(
      (answer) => {
        if (!live) return;
        setStatus(answer);
        if (!answer.command) setError(NO_COMMAND);
      },
      (failure) => live && setError(errorText(failure)),
    );
    const subscription = mcp.onCall((call) => handler.current?.(call));
    return () => {
      live = false;
      subscription.then(
        (stop) => stop(),
        (failure) => console.error("SQL MCP listener cleanup failed", failure),
      );
    };
  }, [mcp]);

  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), 1500);
    return () => clearTimeout(t);
  }, [copied]);

  const toggleServer = async (enabled: boolean) => {
    setError("");
    try {
      setStatus(await mcp.setEnabled(enabled));
    } catch (failure) {
      setError(errorText(failure));
    }
  };

  const changeGrant = (record: SourceRecord, flags: GrantFlags) =>
    void workspace.action("Changing source permission", async () => {
      workspace.addSource(await grant(record.id, flags.schema, flags.rows));
    });

  const snippet = setupSnippet(app, status);
  const missing = missingSnippetLine(error, status);
  const sqlite = state.sources.filter((s) => s.kind === "sqlite");

  return (
    <Modal opened={opened} onClose={onClose} title="Connect AI Apps" size="lg">
      <Stack gap="sm">
        <Text size="sm">
          Connect your own AI app to SQLite sources in this workspace. Remote PostgreSQL/MySQL sources are not exposed to
          MCP. The server runs only on this computer and is off until you switch it on.
        </Text>
        {error !== "" && <Alert color="red">{error}</Alert>}
        <Switch
          label="Enable local SQL MCP server"
          checked={status?.running ?? false}
          onChange={(e) => void toggleServer(e.currentTarget.checked)}
        />
        <Text size="xs" c="dimmed">
          Re-enable after restarting. Source permissions reset on restart and close. External AI apps may send returned
          schema and rows to their own providers; built-in chat Context settings do not govern MCP. Row access permits
          bounded read-only queries; writes and filesystem access are never allowed.
        </Text>
        <div>
          {sqlite.length === 0 ? (
            <Text size="sm" c="dimmed">Open a SQLite database to grant access. CSV files must be explicitly imported first.</Text>
          ) : (
            sqlite.map((record) => (
              <div key={record.id} className="sql-desktop-grant">
                <Text fw={700} size="sm">{record.name}</Text>
                <Group gap="md" mt={4}>
                  <Switch
                    size="xs"
                    label="Share schema"
                    checked={record.mcpSchema}
                    onChange={(e) => changeGrant(record, schemaSwitch(e.currentTarget.checked, record.mcpRows))}
                  />
                  <Switch
                    size="xs"
                    label="Allow row queries"
                    checked={record.mcpRows}
                    disabled={!record.mcpSchema}
                    onChange={(e) => changeGrant(record, rowsSwitch(e.currentTarget.checked))}
                  />
                </Group>
              </div>
            ))
          )}
        </div>
        <NativeSelect label="Your AI app" data={[...AI_APPS]} value={app} onChange={(e) => setApp(e.currentTarget.value)} />
        {snippet !== "" ? (
          <Code block aria-label="Setup snippet">{snippet}</Code>
        ) : (
          <Text size="xs" c={missing.red ? "red" : "dimmed"}>{missing.text}</Text>
        )}
        <Group justify="space-between">
          <Text size="xs" c="dimmed">{footerText(status)}</Text>
          <Button
            size="xs"
            disabled={snippet === ""}
            onClick={() => void copyText(snippet).then(() => setCopied(true), () => undefined)}
          >
            {copied ? "Copied" : "Copy setup"}
          </Button>
        </Group>
      </Stack>
    </Modal>
  );
}
