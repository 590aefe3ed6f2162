// The CSV view's own measures, and editing cells in a filtered view: the row being edited stays
// until the edit ends.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { launch, seedWorkspace, serveDistForFile, watchPage } from "./harness.mjs";
import { installFakeFiles } from "./fake-files.mjs";

const site = serveDistForFile();
const id = "local:cities.csv";

async function openCsv(files, record) {
  const browser = await launch();
  const problems = await watchPage(browser.page);
  await seedWorkspace(browser.page, { history: [], ...record });
  await browser.page.addInitScript(installFakeFiles, files);
  await browser.page.goto(`${site.origin}/`);
  return { ...browser, problems };
}

describe("the CSV view's measures", () => {
  it("bounds the import panel by the CSV view's height, not the window's", async () => {
    const wide = "local:wide.csv";
    const header = Array.from({ length: 60 }, (_, c) => `col${c + 1}`).join(",");
    const files = { files: { [wide]: { text: `${header}\n${Array.from({ length: 60 }, (_, c) => c).join(",")}\n` } } };
    const { page, problems, close } = await openCsv(files, { tabs: [{ id: "t1", title: "wide.csv", source: wide, query: "", kind: "csv" }], activeTab: "t1", sources: [wide] });
    try {
      const view = page.getByRole("region", { name: "CSV file preview" });
      await view.getByTitle("0", { exact: true }).waitFor();
      await page.getByRole("button", { name: "Import into SQLite..." }).click();
      const panel = view.locator(".sql-desktop-import");
      await panel.getByLabel("Imported name for column 60").waitFor();
      const [panelHeight, viewHeight, scrolls] = await panel.evaluate((el) => [el.getBoundingClientRect().height, el.parentElement.getBoundingClientRect().height, el.scrollHeight > el.clientHeight]);
      assert.ok(scrolls, "the panel of 60 columns scrolls");
      assert.ok(Math.abs(panelHeight - 0.55 * viewHeight) <= 1, `${panelHeight} of ${viewHeight}`);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  it("shows a 32-pixel icon for a CSV tab whose file is not open", async () => {
    const { page, close } = await openCsv({ files: {} }, { tabs: [{ id: "t1", title: "gone.csv", source: "local:gone.csv", query: "", kind: "csv" }], activeTab: "t1", sources: [] });
    try {
      const hint = page.getByText("This CSV file is not open. Reopen it from Recent files or Open, or close this tab.");
      await hint.waitFor();
      const size = await hint.evaluate((el) => {
        const r = el.parentElement.querySelector("svg").getBoundingClientRect();
        return [r.width, r.height];
      });
      assert.deepEqual(size, [32, 32]);
    } finally {
      await close();
    }
  });
});

describe("a CSV edit under a filter", () => {
  it("keeps every key of an edit that makes its row stop matching, then applies the filter", async () => {
    const browser = await launch();
    const { page } = browser;
    try {
      const problems = await watchPage(page);
      const files = { files: { [id]: { text: "name,city\nAda,Oslo\nLin,Oslo\nGrace,Paris\n" } } };
      await seedWorkspace(page, { tabs: [{ id: "t1", title: "cities.csv", source: id, query: "", kind: "csv" }], activeTab: "t1", sources: [id], history: [] });
      await page.addInitScript(installFakeFiles, files);
      await page.goto(`${site.origin}/`);
      const view = page.getByRole("region", { name: "CSV file preview" });
      await view.getByTitle("Paris", { exact: true }).waitFor();
      await page.getByLabel("Filter preview page").fill("oslo");
      await view.getByTitle("Paris", { exact: true }).waitFor({ state: "detached" });
      await page.getByLabel("Edit cells").check();
      const city = page.getByLabel("city, row 1", { exact: true });
      await city.click();
      await page.keyboard.press("Control+A");
      await page.keyboard.type("Bergen", { delay: 50 });
      await page.waitForFunction(
        (key) => JSON.stringify(JSON.parse(localStorage.getItem(key) ?? "{}").edits) === JSON.stringify([{ row: 0, column: 1, value: "Bergen" }]),
        `corvelleworks.sql.csv.v1:${id}`,
      );
      assert.equal(await city.inputValue(), "Bergen");
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "city, row 1");
      // The edit ends when the cell loses focus: now the row no longer matches.
      await page.getByLabel("Filter preview page").click();
      await city.waitFor({ state: "detached" });
      await page.getByLabel("city, row 2", { exact: true }).waitFor();
      assert.deepEqual(problems, []);
    } finally {
      await browser.close();
    }
  });
});
