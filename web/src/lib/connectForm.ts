// The profile being edited in the Connect database dialog. Profiles are compared by their JSON
// text, so every object is rebuilt with its members in the back end's declared order.
import type { Profile, SshOptions } from "./types";

export const defaultProfile: Profile = {
  name: "",
  kind: "postgres",
  host: "localhost",
  port: 5432,
  username: "",
  database: "",
  tls: "verify",
  caFile: null,
  ssh: null,
};

export const freshSsh: SshOptions = { host: "", port: 22, username: "", identityFile: null, knownHostsFile: null };

export function orderedSsh(s: SshOptions): SshOptions {
  return { host: s.host, port: s.port, username: s.username, identityFile: s.identityFile, knownHostsFile: s.knownHostsFile };
}

export function orderedProfile(p: Profile): Profile {
  return {
    name: p.name,
    kind: p.kind,
    host: p.host,
    port: p.port,
    username: p.username,
    database: p.database,
    tls: p.tls,
    caFile: p.caFile,
    ssh: p.ssh ? orderedSsh(p.ssh) : null,
  };
}

export type FileKind = "ca" | "key" | "hosts";

export type ProfileEdit =
  | { type: "load"; profile: Profile | null }
  | { type: "kind"; kind: Profile["kind"] }
  | { type: "field"; field: "name" | "host" | "username" | "database"; value: string }
  | { type: "port"; value: number | string }
  | { type: "tls"; tls: Profile["tls"] }
  | { type: "caFile"; path: string | null }
  | { type: "tunnel"; on: boolean }
  | { type: "sshField"; field: "host" | "username"; value: string }
  | { type: "sshPort"; value: number | string }
  | { type: "sshFile"; field: "identityFile" | "knownHostsFile"; path: string | null };

// A field whose content is not a number holds 0.
export const portValue = (value: number | string): number =>
  typeof value === "number" && Number.isFinite(value) ? value : 0;

export function editProfile(p: Profile, edit: ProfileEdit): Profile {
  switch (edit.type) {
    case "load":
      return orderedProfile(edit.profile ?? defaultProfile);
    case "kind":
      return orderedProfile({ ...p, kind: edit.kind, port: edit.kind === "mysql" ? 3306 : 5432 });
    case "field":
      return orderedProfile({ ...p, [edit.field]: edit.value });
    case "port":
      return orderedProfile({ ...p, port: portValue(edit.value) });
    case "tls":
      return orderedProfile({ ...p, tls: edit.tls });
    case "caFile":
      return orderedProfile({ ...p, caFile: edit.path });
    case "tunnel":
      return orderedProfile({ ...p, ssh: edit.on ? freshSsh : null });
    case "sshField":
      return p.ssh ? orderedProfile({ ...p, ssh: { ...p.ssh, [edit.field]: edit.value } }) : p;
    case "sshPort":
      return p.ssh ? orderedProfile({ ...p, ssh: { ...p.ssh, port: portValue(edit.value) } }) : p;
    case "sshFile":
      return p.ssh ? orderedProfile({ ...p, ssh: { ...p.ssh, [edit.field]: edit.path } }) : p;
  }
}

// What a chosen file sets; null answers (a dismissed dialog) change nothing.
export function fileEdit(kind: FileKind, path: string | null): ProfileEdit | null {
  if (path === null) return null;
  if (kind === "ca") return { type: "caFile", path };
  return { type: "sshFile", field: kind === "key" ? "identityFile" : "knownHostsFile", path };
}

export const profileLabel = (p: Profile) => `${p.name} (${p.kind})`;

// Options of the "Saved connection" select; the value is the profile's place in the list.
export const savedOptions = (profiles: Profile[]) => profiles.map((p, i) => ({ value: String(i), label: profileLabel(p) }));
