import { describe, expect, it } from "vitest";
import { columnName, columnType, engineLine, exposureLine, filterObjects, foreignKeyLine, indexLine, previewQuery, shownRecent } from "./explorer";
import type { SchemaColumn, SchemaObject, SourceRecord } from "./types";

const col = (name: string, dataType = "TEXT", primaryKey = false): SchemaColumn => ({ name, dataType, notNull: false, defaultValue: null, primaryKey });
const obj = (name: string, columns: string[], namespace?: string): SchemaObject => ({
  name,
  ...(namespace !== undefined ? { namespace } : {}),
  kind: "table",
  ddl: "",
  columns: columns.map((c) => col(c)),
  indexes: [],
  foreignKeys: [],
});
const src = (over: Partial<SourceRecord>): SourceRecord => ({
  id: "a",
  name: "a",
  path: "/tmp/a.sqlite",
  kind: "sqlite",
  writable: false,
  mcpSchema: false,
  mcpRows: false,
  session: "",
  revision: 0,
  ...over,
});

describe("object search", () => {
  const objects = [obj("orders", ["id", "customer_id"], "shop"), obj("people", ["name", "age"]), obj("audit", [])];
  it.each([
    ["", ["orders", "people", "audit"]],
    ["ORDERS", ["orders"]],
    ["Customer", ["orders"]],
    ["shop ord", ["orders"]],
    ["people name", ["people"]],
    [" audit", ["audit"]],
    ["audit ", []],
    ["nothing", []],
  ])("%j", (search, names) => {
    expect(filterObjects(objects, search).map((o) => o.name)).toEqual(names);
  });
});

describe("detail lines", () => {
  it("quotes previews per engine", () => {
    expect(previewQuery(obj("orders", [], "shop"), "mysql")).toBe("SELECT * FROM `shop`.`orders` LIMIT 200;");
    expect(previewQuery(obj('we"ird', []), "sqlite")).toBe('SELECT * FROM "we""ird" LIMIT 200;');
    expect(previewQuery(obj("t`x", [], "public"), "postgres")).toBe('SELECT * FROM "public"."t`x" LIMIT 200;');
  });

  it("labels engines, tunnels and exposure", () => {
    expect(engineLine(src({ kind: "postgres", path: "db.example:5432/app (SSH)" }))).toBe("PostgreSQL · SSH tunnel");
    expect(engineLine(src({ kind: "mysql", path: "db:3306/shop" }))).toBe("MySQL");
    expect(exposureLine(src({}))).toBeNull();
    expect(exposureLine(src({ mcpSchema: true }))).toBe("MCP: schema only");
    expect(exposureLine(src({ mcpSchema: true, mcpRows: true }))).toBe("MCP: schema + rows");
  });

  it("marks keys, untyped columns, indexes and foreign keys", () => {
    expect([columnName(col("id", "INTEGER", true)), columnType(col("id", "INTEGER", true))]).toEqual(["◇ id", "INTEGER"]);
    expect([columnName(col("blob", "")), columnType(col("blob", ""))]).toEqual(["blob", "ANY"]);
    expect(indexLine(["by_name", true])).toBe("Unique index: by_name");
    expect(indexLine(["by_age", false])).toBe("Index: by_age");
    expect(foreignKeyLine(["customer_id", "customers", "id"])).toBe("customer_id → customers.id");
  });

  it("lists the first 15 recent files that are not open", () => {
    const recent = Array.from({ length: 20 }, (_, i) => src({ id: `r${i}` }));
    const open = [recent[0]!, recent[5]!, recent[19]!];
    const shown = shownRecent(recent, open).map((r) => r.id);
    expect(shown).toHaveLength(15);
    expect(shown[0]).toBe("r1");
    expect(shown).not.toContain("r5");
    expect(shown.at(-1)).toBe("r16");
  });
});
