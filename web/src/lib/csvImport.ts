// The import of a CSV source into a new SQLite table, as one store operation.
import type { SqlClient } from "./client";
import { trackSqlEvent } from "./analytics";
import { importedTableQuery } from "./csvView";
import type { CsvOptions, ImportColumn, SourceRecord } from "./types";
import type { WorkspaceActions } from "./workspaceShape";

export const ANALYSIS = "analysis";
export const IMPORT_LABEL = "Importing CSV (one transaction)";
export const NO_DESTINATION = "Choose an import destination.";
export const DESTINATION_READ_ONLY =
  "Enable writes for the destination in Explorer, then return to this CSV and import.";

export type ImportClient = Pick<SqlClient, "analysis" | "importCsv">;

export interface ImportRequest {
  csv: string;
  destination: string;
  options: CsvOptions;
  table: string;
  columns: ImportColumn[];
  fingerprint: string;
}

export function destinationOptions(sources: SourceRecord[]): { value: string; label: string }[] {
  return [
    { value: ANALYSIS, label: "Local Analysis.sqlite" },
    ...sources
      .filter((s) => s.kind === "sqlite")
      .map((s) => ({ value: s.id, label: s.writable ? s.name : `${s.name} (read-only)` })),
  ];
}

export const canImport = (table: string, busy: boolean) => table.trim() !== "" && !busy;

export function importNotice(rows: number, destination: string, table: string, locale?: string): string {
  return `Imported ${rows.toLocaleString(locale)} rows into ${destination} → ${table}. The original CSV is unchanged.`;
}

// Resolves true once the rows are committed and the result tab is open.
export async function runImport(
  workspace: WorkspaceActions,
  sources: SourceRecord[],
  client: ImportClient,
  request: ImportRequest,
  track: typeof trackSqlEvent = trackSqlEvent,
): Promise<boolean> {
  const done = await workspace.action(
    IMPORT_LABEL,
    async () => {
      const record =
        request.destination === ANALYSIS
          ? await client.analysis()
          : sources.find((s) => s.id === request.destination);
      if (!record) throw new Error(NO_DESTINATION);
      workspace.addSource(record);
      if (!record.writable) throw new Error(DESTINATION_READ_ONLY);
      const rows = await client.importCsv(
        request.csv,
        record.id,
        request.options,
        request.table,
        request.columns,
        request.fingerprint,
      );
      track("import", { rows });
      workspace.addSource({ ...record, revision: record.revision + 1 });
      workspace.addTab(record.id, importedTableQuery(request.table), request.table);
      workspace.setNotice(importNotice(rows, record.name, request.table));
      return true;
    },
    request.csv,
  );
  return done === true;
}
