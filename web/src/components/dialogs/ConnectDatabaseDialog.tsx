import { useReducer, useState, type FormEvent } from "react";
import {
  Alert,
  Button,
  Group,
  Modal,
  NativeSelect,
  NumberInput,
  PasswordInput,
  Select,
  SimpleGrid,
  Stack,
  Switch,
  Text,
  TextInput,
} from "@mantine/core";
import { errorText, sqlClient } from "../../lib/client";
import { defaultProfile, editProfile, fileEdit, savedOptions, type FileKind } from "../../lib/connectForm";
import type { Profile, SourceRecord } from "../../lib/types";
import type { BusyState } from "../../lib/workspaceShape";

export interface ConnectWorkspace {
  connect(profile: Profile, password: string): Promise<SourceRecord | undefined>;
}

export interface ConnectFields {
  busy: BusyState | null | undefined;
  error: string;
  profiles: Profile[];
}

interface Props {
  workspace: ConnectWorkspace;
  state: ConnectFields;
  profile?: Profile | null;
  onClose: () => void;
  chooseFile?: (kind: FileKind) => Promise<string | null>;
}

const TLS_OPTIONS = [
  { value: "verify", label: "Required — verify certificate and database hostname" },
  { value: "disabled", label: "Disabled — explicitly allow unencrypted database traffic" },
];

// A port field: whole numbers 1-65535; an empty field holds 0.
function PortInput(props: { label: string; port: number; disabled: boolean; onChange: (value: number | string) => void }) {
  return (
    <NumberInput
      label={props.label}
      required
      min={1}
      max={65535}
      allowDecimal={false}
      allowNegative={false}
      clampBehavior="strict"
      value={props.port === 0 ? "" : props.port}
      disabled={props.disabled}
      onChange={props.onChange}
    />
  );
}

function PathRow(props: {
  button: string;
  path: string | null;
  fallback: string;
  reset: string;
  disabled: boolean;
  onChoose: () => void;
  onReset: () => void;
}) {
  return (
    <Group gap="xs" wrap="nowrap" align="center">
      <Button size="xs" variant="default" disabled={props.disabled} onClick={props.onChoose}>{props.button}</Button>
      <Text size="xs" c="dimmed" style={{ wordBreak: "break-all" }}>{props.path ?? props.fallback}</Text>
      {props.path !== null && (
        <Button size="xs" variant="subtle" disabled={props.disabled} onClick={props.onReset}>{props.reset}</Button>
      )}
    </Group>
  );
}

// Built on opening and dropped on closing, so each opening starts afresh.
export function ConnectDatabaseDialog({ workspace, state, profile, onClose, chooseFile = sqlClient.connectionFile }: Props) {
  const [draft, edit] = useReducer(editProfile, profile ?? defaultProfile, (p) => editProfile(p, { type: "load", profile: p }));
  const [password, setPassword] = useState("");
  const [ownError, setOwnError] = useState("");
  const [saved, setSaved] = useState<string | null>(null);
  const busy = !!state.busy;
  const shownError = ownError || state.error;
  const tunnel = draft.ssh !== null;

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (busy) return;
    setOwnError("");
    try {
      const record = await workspace.connect(draft, password);
      setPassword("");
      if (record) onClose();
    } catch (failure) {
      setPassword("");
      setOwnError(errorText(failure));
    }
  };

  const choose = async (kind: FileKind) => {
    try {
      const next = fileEdit(kind, await chooseFile(kind));
      if (next) edit(next);
    } catch (failure) {
      setOwnError(errorText(failure));
    }
  };

  const pickSaved = (value: string | null) => {
    setSaved(value);
    const chosen = value === null ? null : state.profiles[Number(value)] ?? null;
    edit({ type: "load", profile: chosen });
    setPassword("");
  };

  return (
    <Modal
      opened
      onClose={onClose}
      title="Connect database"
      size="lg"
      withCloseButton={!busy}
      closeOnEscape={!busy}
      closeOnClickOutside={!busy}
    >
      <form onSubmit={(e) => void submit(e)}>
        <Stack gap="sm">
          <Text size="sm" c="dimmed">
            Connect read-only first. Your profile stays on this device; passwords are used only for this connection and
            are not saved.
          </Text>
          {state.profiles.length > 0 && (
            <Select
              label="Saved connection"
              placeholder="Choose a profile or enter a new one"
              clearable
              data={savedOptions(state.profiles)}
              value={saved}
              disabled={busy}
              onChange={pickSaved}
            />
          )}
          {shownError !== "" && (
            <Alert color="red" title="Connection could not complete">{shownError}</Alert>
          )}
          <SimpleGrid cols={{ base: 1, sm: 2 }}>
            <NativeSelect
              label="Database engine"
              data={[{ value: "postgres", label: "PostgreSQL" }, { value: "mysql", label: "MySQL" }]}
              value={draft.kind}
              disabled={busy}
              onChange={(e) => edit({ type: "kind", kind: e.currentTarget.value as Profile["kind"] })}
            />
            <TextInput
              label="Connection name"
              required
              placeholder="Reporting database"
              maxLength={256}
              value={draft.name}
              disabled={busy}
              onChange={(e) => edit({ type: "field", field: "name", value: e.currentTarget.value })}
            />
            <TextInput
              label={tunnel ? "Database host (from SSH server)" : "Database host"}
              required
              value={draft.host}
              disabled={busy}
              onChange={(e) => edit({ type: "field", field: "host", value: e.currentTarget.value })}
            />
            <PortInput
              label="Database port"
              port={draft.port}
              disabled={busy}
              onChange={(value) => edit({ type: "port", value })}
            />
            <TextInput
              label="Database name"
              required
              value={draft.database}
              disabled={busy}
              onChange={(e) => edit({ type: "field", field: "database", value: e.currentTarget.value })}
            />
            <TextInput
              label="Database username"
              required
              autoComplete="off"
              value={draft.username}
              disabled={busy}
              onChange={(e) => edit({ type: "field", field: "username", value: e.currentTarget.value })}
            />
          </SimpleGrid>
          <PasswordInput
            label="Database password"
            description="Leave empty only if your server permits passwordless authentication."
            autoComplete="new-password"
            value={password}
            disabled={busy}
            onChange={(e) => setPassword(e.currentTarget.value)}
          />
          <NativeSelect
            label="Database TLS"
            data={TLS_OPTIONS}
            value={draft.tls}
            disabled={busy}
            onChange={(e) => edit({ type: "tls", tls: e.currentTarget.value as Profile["tls"] })}
          />
          {draft.tls === "disabled" ? (
            <Alert color="orange">
              Database traffic is unencrypted. SSH encrypts only the tunnel to the SSH server, not the onward connection
              from that server to the database.
            </Alert>
          ) : (
            <PathRow
              button="Choose CA certificate..."
              path={draft.caFile}
              fallback="Use system trust roots"
              reset="Use system roots"
              disabled={busy}
              onChoose={() => void choose("ca")}
              onReset={() => edit({ type: "caFile", path: null })}
            />
          )}
          <Switch
            label="Connect through SSH tunnel"
            checked={tunnel}
            disabled={busy}
            onChange={(e) => edit({ type: "tunnel", on: e.currentTarget.checked })}
          />
          {draft.ssh && (
            <Stack gap="xs">
              <SimpleGrid cols={{ base: 1, sm: 2 }}>
                <TextInput
                  label="SSH host"
                  required
                  value={draft.ssh.host}
                  disabled={busy}
                  onChange={(e) => edit({ type: "sshField", field: "host", value: e.currentTarget.value })}
                />
                <PortInput
                  label="SSH port"
                  port={draft.ssh.port}
                  disabled={busy}
                  onChange={(value) => edit({ type: "sshPort", value })}
                />
                <TextInput
                  label="SSH username"
                  required
                  value={draft.ssh.username}
                  disabled={busy}
                  onChange={(e) => edit({ type: "sshField", field: "username", value: e.currentTarget.value })}
                />
              </SimpleGrid>
              <PathRow
                button="Choose private key..."
                path={draft.ssh.identityFile}
                fallback="Use SSH agent / default keys"
                reset="Use agent"
                disabled={busy}
                onChoose={() => void choose("key")}
                onReset={() => edit({ type: "sshFile", field: "identityFile", path: null })}
              />
              <PathRow
                button="Choose known_hosts..."
                path={draft.ssh.knownHostsFile}
                fallback="Use system known_hosts"
                reset="Use system file"
                disabled={busy}
                onChoose={() => void choose("hosts")}
                onReset={() => edit({ type: "sshFile", field: "knownHostsFile", path: null })}
              />
              <Text size="xs" c="dimmed">
                macOS/Linux OpenSSH. Host keys must already be trusted in your system known_hosts. Unlock encrypted keys
                in your SSH agent first. SSH passwords, interactive prompts, and custom SSH config are not supported. TLS
                still verifies the database host above.
              </Text>
            </Stack>
          )}
          <Text size="xs" c="dimmed">
            Use a database account with only the privileges you need. App read-only mode is not a substitute for server
            permissions. Remote sources are not exposed to MCP or AI execution; Ask AI can explain and draft queries.
          </Text>
          <Group justify="flex-end">
            <Button variant="default" disabled={busy} onClick={onClose}>Cancel</Button>
            <Button type="submit" loading={busy}>Connect read-only</Button>
          </Group>
        </Stack>
      </form>
    </Modal>
  );
}
