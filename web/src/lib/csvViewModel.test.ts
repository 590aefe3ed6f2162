import { describe, expect, it, vi } from "vitest";
import { CHANGED_ON_DISK, csvRecoveryKey, EDIT_TOO_LONG } from "./csvView";
import { CsvViewModel, type StorageLike } from "./csvViewModel";
import { deferred, settle, source, testWorkspace } from "./testWorkspace";
import type { CsvOptions, CsvPreview, SourceRecord } from "./types";

const KEY = csvRecoveryKey("csv:a");
const preview = (fingerprint = "10:1", rows: string[][] = [["1", "x"], ["2", "y"]], hasMore = false): CsvPreview => ({
  columns: ["id", "name"],
  rows,
  inferredTypes: ["INTEGER", "TEXT"],
  hasMore,
  delimiter: ",",
  fingerprint,
});

function memoryStorage(initial: Record<string, string> = {}): StorageLike & { data: Record<string, string>; fail: boolean } {
  const store = {
    data: { ...initial },
    fail: false,
    getItem: (k: string) => store.data[k] ?? null,
    setItem: (k: string, v: string) => {
      if (store.fail) throw new Error("QuotaExceededError");
      store.data[k] = v;
    },
  };
  return store;
}

function setup(opts: { stored?: string; pages?: CsvPreview[]; storage?: ReturnType<typeof memoryStorage> } = {}) {
  const storage = opts.storage ?? memoryStorage(opts.stored === undefined ? {} : { [KEY]: opts.stored });
  const pages = [...(opts.pages ?? [preview()])];
  const client = {
    preview: vi.fn(async (_id: string, _o: CsvOptions, _offset: number) => pages.shift() ?? preview()),
    saveCsv: vi.fn(async (): Promise<SourceRecord | null> => null),
    analysis: vi.fn(),
    importCsv: vi.fn(),
  };
  const model = new CsvViewModel({ id: "csv:a", name: "a.csv" }, { client, storage: () => storage, track: vi.fn() });
  return { model, client, storage };
}

const stored = (record: unknown) => JSON.stringify(record);

describe("loading the edit recovery record", () => {
  it("restores options and edits and reads with them", async () => {
    const record = { options: { delimiter: ";", header: false }, edits: [{ row: 0, column: 1, value: "z" }], fingerprint: "10:1" };
    const { model, client, storage } = setup({ stored: stored(record) });
    model.start();
    await settle();
    expect(client.preview).toHaveBeenCalledWith("csv:a", record.options, 0);
    expect(model.state.edits).toEqual(record.edits);
    expect(model.state.page).not.toBeNull();
    expect(storage.data[KEY]).toBe(stored(record));
  });

  it.each([
    ["an invalid delimiter", stored({ options: { delimiter: "tab", header: true }, edits: [], fingerprint: "" }),
      "Invalid CSV draft. Saved edits were not overwritten. Save a separate copy before discarding recovery data."],
    ["a JSON null", "null", "Invalid CSV draft. Save a separate copy before discarding recovery data."],
  ])("stops for good on %s, leaving the record untouched", async (_name, text, message) => {
    const { model, client, storage } = setup({ stored: text });
    model.start();
    model.refresh();
    model.setOptions({ delimiter: ",", header: false });
    await settle();
    expect(model.state.attention).toBe(message);
    expect(client.preview).not.toHaveBeenCalled();
    expect(storage.data[KEY]).toBe(text);
  });

  it("reports unreachable storage", async () => {
    const client = { preview: vi.fn(), saveCsv: vi.fn(), analysis: vi.fn(), importCsv: vi.fn() };
    const model = new CsvViewModel({ id: "csv:a", name: "a.csv" }, {
      client,
      storage: () => {
        throw new Error("SecurityError: storage is disabled");
      },
      track: vi.fn(),
    });
    model.start();
    expect(model.state.attention).toBe("SecurityError: storage is disabled Save a separate copy before discarding recovery data.");
    expect(client.preview).not.toHaveBeenCalled();
  });
});

describe("reading pages", () => {
  it("ignores an answer overtaken by a newer read", async () => {
    const first = deferred<CsvPreview>();
    const second = deferred<CsvPreview>();
    const { model, client } = setup();
    client.preview.mockReturnValueOnce(first.promise).mockReturnValueOnce(second.promise);
    model.start();
    model.setOptions({ delimiter: "|", header: true });
    second.resolve(preview("2:2", [["new", "row"]]));
    await settle();
    first.resolve(preview("1:1", [["old", "row"]]));
    await settle();
    expect(model.state.page?.rows).toEqual([["new", "row"]]);
    expect(model.state.reading).toBe(false);
  });

  it("shows a failed read in the attention alert with no page", async () => {
    const { model, client } = setup();
    client.preview.mockRejectedValueOnce("Choose a supported CSV delimiter.");
    model.start();
    await settle();
    expect(model.state).toMatchObject({ page: null, attention: "Choose a supported CSV delimiter.", reading: false });
  });

  it("keeps a refused page, so the import can open, and shows its sentence", async () => {
    const refusal = "CSV preview supports up to 200 columns and 32 KiB per cell. Import the file into SQLite to query a narrower selection.";
    const { model } = setup({ pages: [{ ...preview("10:2", []), inferredTypes: ["TEXT", "TEXT"], refusal }] });
    model.start();
    await settle();
    expect(model.state).toMatchObject({ attention: refusal, fingerprint: "10:2", reading: false });
    expect(model.state.page?.columns).toEqual(["id", "name"]);
    expect(model.state.importColumns).toEqual([
      { source: 0, name: "id", dataType: "TEXT" },
      { source: 1, name: "name", dataType: "TEXT" },
    ]);
  });

  it("ignores answers after the view is gone", async () => {
    const late = deferred<CsvPreview>();
    const { model, client } = setup();
    client.preview.mockReturnValueOnce(late.promise);
    model.start();
    model.dispose();
    late.resolve(preview());
    await settle();
    expect(model.state.page).toBeNull();
  });

  it("pages by the rows received and back by 200", async () => {
    const { model, client } = setup({
      pages: [preview("1:1", Array.from({ length: 137 }, (_, i) => [String(i), ""]), true), preview(), preview()],
    });
    model.start();
    await settle();
    model.next();
    await settle();
    expect(model.state.offset).toBe(137);
    model.previous();
    expect(model.state.offset).toBe(0);
    expect(client.preview.mock.calls.map((c) => c[2])).toEqual([0, 137, 0]);
  });

  it("resets offset and import columns when the options change, keeping them across pages", async () => {
    const { model } = setup({ pages: [preview("1:1", [["1", "x"]], true), preview(), preview()] });
    model.start();
    await settle();
    model.setImportColumn(0, { name: "key", dataType: "INTEGER" });
    model.next();
    await settle();
    expect(model.state.importColumns[0]).toEqual({ source: 0, name: "key", dataType: "INTEGER" });
    model.setOptions({ delimiter: "\t", header: true });
    expect(model.state).toMatchObject({ offset: 0, page: null, importColumns: [] });
    await settle();
    expect(model.state.importColumns[0]).toEqual({ source: 0, name: "id", dataType: "TEXT" });
  });
});

describe("edits and the file's fingerprint", () => {
  it("takes the fingerprint of every page while there are no edits", async () => {
    const { model, storage } = setup({ pages: [preview("1:1"), preview("2:2")] });
    model.start();
    await settle();
    model.refresh();
    await settle();
    expect(model.state.fingerprint).toBe("2:2");
    expect(JSON.parse(storage.data[KEY]!).fingerprint).toBe("2:2");
  });

  it("refuses a changed file while edits exist, and discarding brings the new page back", async () => {
    const { model, storage } = setup({ pages: [preview("1:1"), preview("9:9"), preview("9:9")] });
    model.start();
    await settle();
    model.editCell(1, 1, "Y");
    expect(JSON.parse(storage.data[KEY]!)).toEqual({
      options: { delimiter: "auto", header: true },
      edits: [{ row: 1, column: 1, value: "Y" }],
      fingerprint: "1:1",
    });
    model.refresh();
    await settle();
    expect(model.state).toMatchObject({ page: null, attention: CHANGED_ON_DISK, fingerprint: "1:1" });
    model.setOptions({ delimiter: ";", header: true });
    expect(model.state.options.delimiter).toBe("auto");
    model.discard();
    await settle();
    expect(model.state).toMatchObject({ edits: [], fingerprint: "9:9", attention: "" });
    expect(model.state.page).not.toBeNull();
  });

  it("keeps an edit back to the file's text and refuses one over 32 KiB", async () => {
    const { model, storage } = setup();
    model.start();
    await settle();
    expect(model.editCell(0, 1, "x")).toBe(true);
    const before = storage.data[KEY];
    expect(model.editCell(0, 1, "é".repeat(16385))).toBe(false);
    expect(model.state.attention).toBe(EDIT_TOO_LONG);
    expect(model.state.edits).toEqual([{ row: 0, column: 1, value: "x" }]);
    expect(storage.data[KEY]).toBe(before);
  });

  it("reports a failed recovery write and goes on", async () => {
    const { model, storage } = setup();
    model.start();
    await settle();
    storage.fail = true;
    model.editCell(0, 0, "q");
    expect(model.state.edits).toHaveLength(1);
    expect(model.state.attention).toBe("CSV edit recovery could not be saved: QuotaExceededError");
  });
});

describe("saving the edited copy", () => {
  async function edited() {
    const t = setup({ pages: [preview("1:1"), preview("5:5")] });
    t.model.start();
    await settle();
    t.model.editCell(0, 1, "X");
    return t;
  }

  it("changes nothing when the save dialog is dismissed", async () => {
    const { model, client } = await edited();
    const ws = testWorkspace();
    await model.save(ws);
    expect(client.saveCsv).toHaveBeenCalledWith("csv:a", { delimiter: "auto", header: true }, "1:1", [{ row: 0, column: 1, value: "X" }]);
    expect(model.state.edits).toHaveLength(1);
    expect(ws.calls).toEqual([["action", "Saving edited CSV", "csv:a"]]);
  });

  it("clears the edits, opens the written file and reads the page again", async () => {
    const { model, client, storage } = await edited();
    const written = source("csv:b", { kind: "csv", name: "b.csv" });
    client.saveCsv.mockResolvedValueOnce(written);
    const ws = testWorkspace();
    await model.save(ws);
    await settle();
    expect(ws.calls).toEqual([["action", "Saving edited CSV", "csv:a"], ["addSource", written], ["openCsv", "csv:b"]]);
    expect(ws.notice).toBe("Saved b.csv.");
    expect(model.state).toMatchObject({ edits: [], fingerprint: "5:5" });
    expect(JSON.parse(storage.data[KEY]!)).toMatchObject({ edits: [], fingerprint: "5:5" });
  });

  it("reports a recovery record it could not clear", async () => {
    const { model, client, storage } = await edited();
    client.saveCsv.mockResolvedValueOnce(source("csv:a", { kind: "csv", name: "a.csv" }));
    storage.fail = true;
    const ws = testWorkspace();
    await model.save(ws);
    expect(ws.error).toBe("CSV was saved, but its edit recovery could not be cleared: QuotaExceededError");
    expect(ws.notice).toBe("Saved a.csv.");
  });

  it("keeps the edits when the back end refuses", async () => {
    const { model, client, storage } = await edited();
    client.saveCsv.mockRejectedValueOnce("The CSV changed on disk. Reopen it before saving; your original was not overwritten.");
    const ws = testWorkspace();
    const before = storage.data[KEY];
    await model.save(ws);
    expect(ws.error).toBe("The CSV changed on disk. Reopen it before saving; your original was not overwritten.");
    expect(model.state.edits).toHaveLength(1);
    expect(storage.data[KEY]).toBe(before);
  });
});
