// Records exchanged with the back end. Member names are the wire names.

export type SourceKind = "sqlite" | "csv" | "sql" | "postgres" | "mysql";

export interface SourceRecord {
  id: string;
  name: string;
  path: string;
  kind: SourceKind | string;
  writable: boolean;
  mcpSchema: boolean;
  mcpRows: boolean;
  session: string;
  revision: number;
}

export interface Cell {
  kind: "null" | "integer" | "real" | "text" | "blob";
  value: string | null;
}

export interface ResultSet {
  sql: string;
  columns: string[];
  rows: Cell[][];
  truncated: boolean;
  truncatedCells: boolean;
  affected: number;
  readonly: boolean;
}

export interface ExecuteResult {
  sets: ResultSet[];
  elapsedMs: number;
  autocommit: boolean;
  revision: number;
}

export interface SchemaColumn {
  name: string;
  dataType: string;
  notNull: boolean;
  defaultValue: string | null;
  primaryKey: boolean;
}

export interface SchemaObject {
  name: string;
  namespace?: string;
  kind: string;
  ddl: string;
  columns: SchemaColumn[];
  indexes: [string, boolean][];
  foreignKeys: [string, string, string][];
}

export interface SshOptions {
  host: string;
  port: number;
  username: string;
  identityFile: string | null;
  knownHostsFile: string | null;
}

export interface Profile {
  name: string;
  kind: "postgres" | "mysql";
  host: string;
  port: number;
  username: string;
  database: string;
  tls: "verify" | "disabled";
  caFile: string | null;
  ssh: SshOptions | null;
}

export interface BootstrapPayload {
  recent: SourceRecord[];
  sources: SourceRecord[];
  profiles: Profile[];
  // Ids of the open sources inside a transaction.
  transactions: string[];
}

export interface CsvOptions {
  delimiter: string;
  header: boolean;
}

export interface CsvPreview {
  columns: string[];
  rows: string[][];
  inferredTypes: string[];
  hasMore: boolean;
  delimiter: string;
  fingerprint: string;
  // The file passes the preview's limits: no rows, but the header and fingerprint for an import.
  refusal?: string;
}

export interface ImportColumn {
  name: string;
  source: number;
  dataType: "TEXT" | "INTEGER" | "REAL";
}

export interface CsvEdit {
  row: number;
  column: number;
  value: string;
}

export interface DroppedFilesPayload {
  sources: SourceRecord[];
  errors: string[];
}

export interface ExternalActivity {
  active: boolean;
  source: string;
}

export interface ExternalResult {
  query: string;
  result: ExecuteResult;
  source: string;
}
