// A chat's message actions: on hover or focus with a mouse, in a "Message actions" menu on a
// touch screen, which has no hover.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { launch, seedWorkspace, serveDistForFile, watchPage } from "./harness.mjs";
import { installFakeBridge, localSource } from "./fake-bridge.mjs";

const site = serveDistForFile();
const KEY = "corvelleworks.sql.chat.v1:db1";
const at = "2024-01-01T00:00:00.000Z";
const saved = [{
  id: "chat_1",
  title: "Saved chat",
  createdAt: at,
  updatedAt: at,
  messages: [
    { id: "m1", createdAt: at, role: "user", content: [{ type: "text", text: "Count the orders" }] },
    { id: "m2", createdAt: at, role: "assistant", content: [{ type: "text", text: "Use **COUNT**." }], status: { type: "complete", reason: "stop" } },
  ],
}];

describe("message actions", () => {
  for (const [screen, options] of [["a touch screen", { hasTouch: true }], ["a mouse", {}]]) {
    it(`are reachable on ${screen}`, async () => {
      const browser = await launch(options);
      const { page } = browser;
      try {
        const problems = await watchPage(page);
        await seedWorkspace(page, { tabs: [{ id: "t1", title: "Chat", source: "db1", query: "" }], activeTab: "t1", sources: ["db1"], history: [] }, { [KEY]: JSON.stringify(saved) });
        await page.addInitScript(installFakeBridge, { sources: [localSource("db1")], open: [localSource("db1")] });
        await page.goto(`${site.origin}/`);
        await page.getByRole("button", { name: "Ask AI", exact: true }).click();
        await page.getByRole("button", { name: "Show chats" }).click();
        await page.getByRole("dialog", { name: "Chat history" }).getByText("Saved chat").click();
        const answer = page.locator("article.is-assistant");
        await answer.getByText("COUNT").waitFor();
        if (options.hasTouch) {
          assert.equal(await answer.getByRole("button", { name: "Copy message" }).count(), 0);
          await answer.getByRole("button", { name: "Message actions" }).tap();
          const menu = page.getByRole("menu");
          for (const item of ["Show raw markdown", "Copy message", "Retry response"]) await menu.getByRole("menuitem", { name: item }).waitFor();
          await menu.getByRole("menuitem", { name: "Show raw markdown" }).tap();
        } else {
          assert.equal(await page.getByRole("button", { name: "Message actions" }).count(), 0);
          await answer.hover();
          await answer.getByRole("button", { name: "Copy message" }).waitFor();
          await answer.getByRole("button", { name: "Show raw markdown" }).click();
        }
        await answer.getByText("Use **COUNT**.").waitFor();
        assert.deepEqual(problems, []);
      } finally {
        await browser.close();
      }
    });
  }
});
