// Editing CSV cells in a filtered view: the row being edited stays until the edit ends.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { launch, seedWorkspace, serveDistForFile, watchPage } from "./harness.mjs";
import { installFakeFiles } from "./fake-files.mjs";

const site = serveDistForFile();
const id = "local:cities.csv";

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
