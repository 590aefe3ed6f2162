import { describe, expect, it, vi } from "vitest";
import { ANALYSIS, DESTINATION_READ_ONLY, destinationOptions, importNotice, NO_DESTINATION, runImport, type ImportRequest } from "./csvImport";
import { source, testWorkspace } from "./testWorkspace";

const request = (patch: Partial<ImportRequest> = {}): ImportRequest => ({
  csv: "csv:a",
  destination: ANALYSIS,
  options: { delimiter: "auto", header: true },
  table: " sales ",
  columns: [{ source: 0, name: "id", dataType: "INTEGER" }],
  fingerprint: "10:1",
  ...patch,
});

function client(rows = 12345) {
  return {
    analysis: vi.fn(async () => source("local:analysis", { name: "Analysis.sqlite", revision: 4 })),
    importCsv: vi.fn(async () => rows),
  };
}

describe("importing a CSV", () => {
  it("imports into the analysis database and opens a tab on the new table", async () => {
    const ws = testWorkspace();
    const c = client();
    const track = vi.fn();
    expect(await runImport(ws, ws.sources, c, request(), track)).toBe(true);
    expect(c.importCsv).toHaveBeenCalledWith("csv:a", "local:analysis", { delimiter: "auto", header: true }, " sales ",
      [{ source: 0, name: "id", dataType: "INTEGER" }], "10:1");
    expect(track).toHaveBeenCalledWith("import", { rows: 12345 });
    expect(ws.calls.map((c) => c[0])).toEqual(["action", "addSource", "addSource", "addTab"]);
    expect(ws.calls[0]).toEqual(["action", "Importing CSV (one transaction)", "csv:a"]);
    expect((ws.calls[2]![1] as { revision: number }).revision).toBe(5);
    expect(ws.calls[3]).toEqual(["addTab", "local:analysis", 'SELECT * FROM " sales " LIMIT 200;', " sales "]);
    expect(ws.notice).toBe(importNotice(12345, "Analysis.sqlite", " sales "));
  });

  it.each([
    ["a read-only source", [source("local:ro", { writable: false })], "local:ro", DESTINATION_READ_ONLY, ["action", "addSource"]],
    ["a source closed meanwhile", [], "local:gone", NO_DESTINATION, ["action"]],
  ])("refuses %s as destination", async (_name, sources, destination, message, calls) => {
    const ws = testWorkspace(sources);
    const c = client();
    expect(await runImport(ws, ws.sources, c, request({ destination }))).toBe(false);
    expect(ws.error).toBe(message);
    expect(c.importCsv).not.toHaveBeenCalled();
    expect(ws.calls.map((x) => x[0])).toEqual(calls);
  });

  it("passes the back end's refusal on unchanged", async () => {
    const ws = testWorkspace();
    const c = client();
    c.importCsv.mockRejectedValueOnce("CSV changed since preview. Refresh it before importing.");
    expect(await runImport(ws, ws.sources, c, request())).toBe(false);
    expect(ws.error).toBe("CSV changed since preview. Refresh it before importing.");
    expect(ws.notice).toBe("");
  });

  it("reports the tab limit after committing, without a notice", async () => {
    const ws = testWorkspace();
    ws.tabLimitReached = true;
    const c = client();
    expect(await runImport(ws, ws.sources, c, request())).toBe(false);
    expect(c.importCsv).toHaveBeenCalled();
    expect(ws.error).toBe("Close a query tab before opening another (100-tab limit).");
    expect(ws.notice).toBe("");
  });

  it("lists the analysis database first, then SQLite sources with their write state", () => {
    const sources = [source("a", { name: "Analysis.sqlite" }), source("c", { kind: "csv" }), source("r", { name: "ro", writable: false })];
    expect(destinationOptions(sources)).toEqual([
      { value: "analysis", label: "Local Analysis.sqlite" },
      { value: "a", label: "Analysis.sqlite" },
      { value: "r", label: "ro (read-only)" },
    ]);
  });

  it("writes the row count with the locale's grouping", () => {
    expect(importNotice(12345, "db", "t", "en-US")).toBe("Imported 12,345 rows into db → t. The original CSV is unchanged.");
  });
});
