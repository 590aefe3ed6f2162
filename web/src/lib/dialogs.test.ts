import { describe, expect, it } from "vitest";
import { defaultProfile, editProfile, fileEdit, orderedProfile, profileLabel, type ProfileEdit } from "./connectForm";
import { DEFAULT_URL, footerText, missingSnippetLine, rowsSwitch, schemaSwitch, setupSnippet, type McpStatus } from "./mcpSetup";
import { richParts } from "./richText";
import type { Profile } from "./types";

const apply = (edits: ProfileEdit[], from: Profile = defaultProfile) => edits.reduce(editProfile, from);

describe("the profile being edited", () => {
  it.each<[string, ProfileEdit[], Partial<Profile>]>([
    ["MySQL replaces a typed port", [{ type: "port", value: 6000 }, { type: "kind", kind: "mysql" }], { kind: "mysql", port: 3306 }],
    ["PostgreSQL again gives 5432", [{ type: "kind", kind: "mysql" }, { type: "kind", kind: "postgres" }], { port: 5432 }],
    ["an emptied port holds 0", [{ type: "port", value: "" }], { port: 0 }],
    ["a field keeps its blanks", [{ type: "field", field: "name", value: " Reporting " }], { name: " Reporting " }],
    ["disabling TLS keeps the CA file", [{ type: "caFile", path: "/ca.pem" }, { type: "tls", tls: "disabled" }], { tls: "disabled", caFile: "/ca.pem" }],
    ["the tunnel switch adds fresh options", [{ type: "tunnel", on: true }],
      { ssh: { host: "", port: 22, username: "", identityFile: null, knownHostsFile: null } }],
    ["switching the tunnel off drops its fields", [{ type: "tunnel", on: true }, { type: "sshField", field: "host", value: "bastion" }, { type: "tunnel", on: false }], { ssh: null }],
    ["SSH edits without a tunnel do nothing", [{ type: "sshPort", value: 2222 }, { type: "sshFile", field: "identityFile", path: "/k" }], { ssh: null }],
    ["an emptied SSH port holds 0", [{ type: "tunnel", on: true }, { type: "sshPort", value: "" }],
      { ssh: { host: "", port: 0, username: "", identityFile: null, knownHostsFile: null } }],
    ["loading nothing starts from the default", [{ type: "field", field: "host", value: "db" }, { type: "load", profile: null }], defaultProfile],
  ])("%s", (_name, edits, expected) => {
    expect(apply(edits)).toMatchObject(expected);
  });

  it("keeps the declared member order whatever order the input had", () => {
    const scrambled = {
      ssh: { knownHostsFile: null, identityFile: "/k", username: "u", port: 22, host: "h" },
      caFile: null, tls: "verify", database: "d", username: "u", port: 1, host: "h", kind: "postgres", name: "n",
    } as unknown as Profile;
    const edited = editProfile(scrambled, { type: "field", field: "database", value: "e" });
    expect(JSON.stringify(edited)).toBe(
      '{"name":"n","kind":"postgres","host":"h","port":1,"username":"u","database":"e","tls":"verify","caFile":null,' +
        '"ssh":{"host":"h","port":22,"username":"u","identityFile":"/k","knownHostsFile":null}}',
    );
    expect(JSON.stringify(orderedProfile(edited))).toBe(JSON.stringify(edited));
  });

  it.each<[Parameters<typeof fileEdit>[0], string | null, ProfileEdit | null]>([
    ["ca", "/ca.pem", { type: "caFile", path: "/ca.pem" }],
    ["key", "/id", { type: "sshFile", field: "identityFile", path: "/id" }],
    ["hosts", "/kh", { type: "sshFile", field: "knownHostsFile", path: "/kh" }],
    ["key", null, null],
  ])("a %s file choice of %j", (kind, path, edit) => {
    expect(fileEdit(kind, path)).toEqual(edit);
  });

  it("labels a saved profile with its raw kind", () => {
    expect(profileLabel({ ...defaultProfile, name: "Reporting" })).toBe("Reporting (postgres)");
  });
});

describe("AI application setup", () => {
  const status: McpStatus = { running: true, url: "http://127.0.0.1:47824/mcp", command: "C:\\Apps\\cw.exe" };

  it.each([
    ["Claude Code", null, "claude mcp add --transport http corvelle-works-sql http://127.0.0.1:47824/mcp"],
    ["Codex", null, '[mcp_servers.corvelle-works-sql]\nurl = "http://127.0.0.1:47824/mcp"'],
    ["VS Code", null, '{\n  "servers": {\n    "corvelle-works-sql": {\n      "type": "http",\n      "url": "http://127.0.0.1:47824/mcp"\n    }\n  }\n}'],
    ["Cursor", null, '{\n  "mcpServers": {\n    "corvelle-works-sql": {\n      "url": "http://127.0.0.1:47824/mcp"\n    }\n  }\n}'],
    ["Claude Desktop", null, ""],
    ["Claude Desktop", { ...status, command: "" }, ""],
    ["Claude Desktop", status,
      '{\n  "mcpServers": {\n    "corvelle-works-sql": {\n      "command": "C:\\\\Apps\\\\cw.exe",\n      "args": [\n        "--mcp"\n      ]\n    }\n  }\n}'],
    ["Claude Code", { ...status, url: "http://localhost:47824/mcp" }, "claude mcp add --transport http corvelle-works-sql http://localhost:47824/mcp"],
  ])("%s with status %j", (app, s, snippet) => {
    expect(setupSnippet(app, s)).toBe(snippet);
  });

  it.each([
    ["", null, { text: "Finding the app's executable path…", red: false }],
    ["", status, { text: "Could not determine the app's executable path.", red: true }],
    ["mcp_status failed", null, { text: "mcp_status failed", red: true }],
  ])("the line for an empty snippet with error %j", (error, s, line) => {
    expect(missingSnippetLine(error, s)).toEqual(line);
  });

  it("names the reported URL only while running", () => {
    expect(footerText({ ...status, url: "http://localhost:47824/mcp" })).toBe("Listening on http://localhost:47824/mcp");
    expect(footerText({ ...status, running: false })).toBe("Server stopped");
    expect(footerText(null)).toBe("Server stopped");
    expect(DEFAULT_URL).toBe("http://127.0.0.1:47824/mcp");
  });

  it.each([
    ["schema off withdraws rows", schemaSwitch(false, true), { schema: false, rows: false }],
    ["schema on keeps the current rows flag", schemaSwitch(true, false), { schema: true, rows: false }],
    ["rows on", rowsSwitch(true), { schema: true, rows: true }],
    ["rows off", rowsSwitch(false), { schema: true, rows: false }],
  ])("grant: %s", (_name, flags, expected) => {
    expect(flags).toEqual(expected);
  });
});

describe("help text markup", () => {
  it("splits bold and monospace runs and drops the markers", () => {
    expect(richParts("Use **Open → x** or `known_hosts` ×")).toEqual([
      { text: "Use ", style: "plain" },
      { text: "Open → x", style: "bold" },
      { text: " or ", style: "plain" },
      { text: "known_hosts", style: "mono" },
      { text: " ×", style: "plain" },
    ]);
  });
});
