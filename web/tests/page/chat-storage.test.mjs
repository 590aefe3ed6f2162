// Saved chats within their storage bound: what storage can no longer hold leaves the chat list at
// once, not at the next start.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { launch, seedWorkspace, serveDistForFile, watchPage } from "./harness.mjs";
import { installFakeBridge, localSource } from "./fake-bridge.mjs";

const site = serveDistForFile();
const KEY = "corvelleworks.sql.chat.v1:db1";

const chat = (n, size) => ({
  id: `chat_${n}`,
  title: `Saved chat ${n}`,
  createdAt: `2024-01-0${n}T00:00:00.000Z`,
  updatedAt: `2024-01-0${n}T00:00:00.000Z`,
  messages: [{ id: `m${n}`, createdAt: `2024-01-0${n}T00:00:00.000Z`, role: "user", content: [{ type: "text", text: "q".repeat(size) }] }],
});

describe("chats over the storage bound", () => {
  it("drops the oldest saved chat from storage and from the chat list together", async () => {
    const browser = await launch();
    const { page } = browser;
    try {
      const problems = await watchPage(page);
      // Three chats of 400,000 characters: with the new empty chat in front, two fit the bound.
      const saved = [3, 2, 1].map((n) => chat(n, 400_000));
      await seedWorkspace(page, { tabs: [{ id: "t1", title: "Chat", source: "db1", query: "" }], activeTab: "t1", sources: ["db1"], history: [] }, { [KEY]: JSON.stringify(saved) });
      await page.addInitScript(installFakeBridge, { sources: [localSource("db1")], open: [localSource("db1")] });
      await page.goto(`${site.origin}/`);
      await page.getByRole("button", { name: "Ask AI", exact: true }).click();
      await page.getByRole("button", { name: "Show chats" }).click();
      const drawer = page.getByRole("dialog", { name: "Chat history" });
      await drawer.getByText("Saved chat 2").waitFor();
      await drawer.getByText("Saved chat 1").waitFor({ state: "detached" });
      const stored = await page.evaluate((key) => JSON.parse(localStorage.getItem(key)).map((t) => t.title), KEY);
      assert.deepEqual(stored, ["New chat", "Saved chat 3", "Saved chat 2"]);
      assert.equal(await drawer.getByText("Saved chat 3").count(), 1);
      assert.deepEqual(problems, []);
    } finally {
      await browser.close();
    }
  });
});
