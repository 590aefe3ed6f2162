// Local storage filled up in a real browser: the warning names what fills it, and Clear history
// frees it.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { eventually, launch, RECOVERY_KEY, seedWorkspace, serveDistForFile, watchPage } from "./harness.mjs";
import { installFakeBridge, localSource } from "./fake-bridge.mjs";

const site = serveDistForFile();

describe("bounded storage", () => {
  it("names what fills a full storage, marks cut history entries and frees storage with Clear history", async () => {
    const browser = await launch();
    const { page } = browser;
    const problems = await watchPage(page);
    try {
      const history = Array.from({ length: 20 }, (_, i) => ({ source: "db1", query: `select ${i};`.padEnd(4000, " "), at: 1000 + i, outcome: "success", cut: true }));
      const record = { tabs: [{ id: "t1", title: "Draft", source: "db1", query: "select 1" }], activeTab: "t1", sources: ["db1"], history };
      await seedWorkspace(page, record);
      await page.addInitScript(installFakeBridge, { sources: [localSource("db1")] });
      await page.goto(`${site.origin}/`);
      await page.getByRole("tab", { name: "Draft" }).waitFor();
      await page.locator("footer.sql-desktop-status").getByText("drafts saved locally").waitFor();

      // Fill what is left of the browser's quota with other data.
      await page.evaluate(() => {
        let n = 0;
        for (let size = 1 << 20; size >= 1; size >>= 1) {
          for (;;) {
            try {
              localStorage.setItem(`filler${n}`, "f".repeat(size));
              n++;
            } catch {
              break;
            }
          }
        }
      });
      await page.getByRole("textbox", { name: "SQLite query editor" }).click();
      await page.keyboard.press("Control+End");
      // More than the few characters a filler key's name leaves free.
      await page.keyboard.type(" -- a comment longer than a key name");
      const warning = page.getByText(/^Local draft recovery could not be saved: .* Local storage is full \(other page data \d+(\.\d)? MB, query history 8\d KB, query drafts 1 KB\)\. To free it, use Clear history in Query history/);
      await warning.waitFor();
      await page.locator("footer.sql-desktop-status").getByText("drafts not protected").waitFor();

      await page.getByRole("button", { name: /Query history/ }).click();
      const dialog = page.getByRole("dialog", { name: "Local query history" });
      const cut = dialog.getByText("cut: only the first 4,000 characters are kept", { exact: false });
      await cut.first().waitFor();
      await eventually(async () => assert.equal(await cut.count(), 20));
      await dialog.getByRole("button", { name: "Clear history" }).click();
      await dialog.getByText("No queries run yet.").waitFor();
      await warning.waitFor({ state: "detached" });
      await eventually(async () => {
        const stored = await page.evaluate((key) => JSON.parse(localStorage.getItem(key)), RECOVERY_KEY);
        assert.deepEqual(stored.history, []);
        assert.equal(stored.tabs[0].query, "select 1 -- a comment longer than a key name");
      });
      assert.deepEqual(problems, []);
    } finally {
      await browser.close();
    }
  });
});
