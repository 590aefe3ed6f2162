// The pages as the build wrote them.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { launch, outputDir, serveDistForFile, watchPage } from "./harness.mjs";

const site = serveDistForFile();

describe("the not-found page", () => {
  for (const [scheme, color, background] of [
    ["light", "rgb(0, 0, 0)", "rgb(255, 255, 255)"],
    ["dark", "rgb(255, 255, 255)", "rgb(0, 0, 0)"],
  ]) {
    it(`shows 404 beside its sentence, ${scheme}`, async () => {
      const browser = await launch({ colorScheme: scheme });
      const { page } = browser;
      const problems = await watchPage(page);
      try {
        for (const path of ["/404.html", "/404/index.html"]) {
          await page.goto(`${site.origin}${path}`);
          assert.equal(await page.title(), "404: This page could not be found");
          const big = page.getByRole("heading", { name: "404", exact: true });
          const line = page.getByRole("heading", { name: "This page could not be found." });
          const [a, b] = [await big.boundingBox(), await line.boundingBox()];
          assert.ok(a.x + a.width <= b.x && Math.abs(a.y - b.y) < 2, `not side by side: ${JSON.stringify([a, b])}`);
          const sizes = await page.evaluate(() => [...document.querySelectorAll("h1, h2")].map((h) => parseFloat(getComputedStyle(h).fontSize)));
          assert.ok(sizes[0] > sizes[1], `404 is not the larger text: ${sizes}`);
          const colors = await page.evaluate(() => [getComputedStyle(document.body).color, getComputedStyle(document.body).backgroundColor]);
          assert.deepEqual(colors, [color, background]);
        }
        await page.screenshot({ path: join(outputDir, `web-not-found-${scheme}.png`) });
        assert.deepEqual(problems, []);
      } finally {
        await browser.close();
      }
    });
  }
});
