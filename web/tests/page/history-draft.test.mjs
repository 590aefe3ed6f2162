// A history entry kept cut, restored as a draft: the page says the draft holds only its start.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { launch, seedWorkspace, serveDistForFile, watchPage } from "./harness.mjs";
import { installFakeBridge, localSource } from "./fake-bridge.mjs";

const site = serveDistForFile();

describe("restoring a cut history entry", () => {
  it("opens the draft and says it holds only the first 4,000 characters", async () => {
    const browser = await launch();
    const { page } = browser;
    try {
      const problems = await watchPage(page);
      const start = `SELECT '${"x".repeat(3_980)}'`.slice(0, 4_000);
      const history = [
        { source: "db1", query: start, at: Date.parse("2024-01-02T00:00:00Z"), outcome: "success", cut: true },
        { source: "db1", query: "SELECT 1", at: Date.parse("2024-01-01T00:00:00Z"), outcome: "success" },
      ];
      await seedWorkspace(page, { tabs: [{ id: "t1", title: "Query 1", source: "db1", query: "" }], activeTab: "t1", sources: ["db1"], history });
      await page.addInitScript(installFakeBridge, { sources: [localSource("db1")], open: [localSource("db1")] });
      await page.goto(`${site.origin}/`);
      const notice = page.getByText("This history draft holds only the first 4,000 characters of the script that ran.");
      const restore = async (n) => {
        await page.getByRole("button", { name: /Query history\s*2/ }).click();
        const dialog = page.getByRole("dialog", { name: "Local query history" });
        await dialog.getByRole("button", { name: "Restore as draft" }).nth(n).click();
        await dialog.waitFor({ state: "detached" });
      };
      // A whole entry opens without the word.
      await restore(1);
      await page.getByRole("tab", { name: "History draft", selected: true }).waitFor();
      assert.equal(await notice.count(), 0);
      await restore(0);
      await notice.waitFor();
      assert.equal(await page.getByRole("tab", { name: "History draft" }).count(), 2);
      assert.deepEqual(problems, []);
    } finally {
      await browser.close();
    }
  });
});
