// The pages as the build wrote them: the workspace page's pre-rendered first frame, taken over
// by its scripts, and the not-found page.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { distDir, eventually, launch, outputDir, serveDistForFile, watchPage } from "./harness.mjs";
import { installFakeBridge } from "./fake-bridge.mjs";

const site = serveDistForFile();
const indexHtml = readFileSync(join(distDir, "index.html"), "utf8");
const ROOT = /<div id="root">([\s\S]*)<\/div>\s*<\/body>/;
const prerendered = ROOT.exec(indexHtml)?.[1] ?? "";

// Inside a fake shell whose restore never answers, so the page stays in its initial state.
async function openInitialPage({ emptyRoot = false } = {}) {
  const browser = await launch();
  const { page } = browser;
  const problems = await watchPage(page);
  await page.addInitScript(installFakeBridge, { sources: [] });
  await page.addInitScript(() => {
    const bridge = window.__CVW_NATIVE__;
    const invoke = bridge.invoke;
    bridge.invoke = (name, args) => (name === "sql_bootstrap" ? new Promise(() => {}) : invoke(name, args));
    // The parsed page before its (deferred) scripts run: a second render would replace these nodes.
    document.addEventListener("readystatechange", () => {
      if (document.readyState !== "interactive") return;
      window.__parsed = [...document.querySelectorAll("#root *")];
    });
  });
  if (emptyRoot) {
    await page.route(`${site.origin}/`, (route) =>
      route.fulfill({ contentType: "text/html", body: indexHtml.replace(ROOT, '<div id="root"></div></body>') }),
    );
  }
  await page.goto(`${site.origin}/`);
  await page.getByRole("main", { name: "Corvelle Works SQL workspace" }).waitFor();
  // Past the effects of the first commit (the shell's dialogs are loaded on demand).
  await page.waitForLoadState("networkidle");
  return { page, problems, close: browser.close };
}

// The root's tree beside the pre-rendered one, line by line: tags, sorted attributes (styles in the
// browser's own spelling) and texts. Mantine's generated ids are left out: React gives the server
// and a client render different ones, and Mantine replaces them after mounting anyway.
const trees = (page) =>
  page.evaluate((markup) => {
    const lines = (root) => {
      const out = [];
      const walk = (node, depth) => {
        if (node.nodeType === Node.TEXT_NODE) {
          if (node.data.trim() !== "") out.push(`${" ".repeat(depth)}"${node.data}"`);
          return;
        }
        if (node.nodeType !== Node.ELEMENT_NODE) return;
        const attrs = [...node.attributes]
          .map(({ name, value }) => {
            if (name === "style") return `style=${node.style.cssText}`;
            if (/^(id|aria-controls|aria-labelledby|aria-describedby|for)$/.test(name) && value.startsWith("mantine-")) return `${name}=(id)`;
            return `${name}=${value}`;
          })
          .sort();
        out.push(`${" ".repeat(depth)}<${node.localName} ${attrs.join(" ")}>`);
        for (const child of node.childNodes) walk(child, depth + 1);
      };
      for (const child of root.childNodes) walk(child, 0);
      return out;
    };
    const template = document.createElement("template");
    template.innerHTML = markup;
    return { shown: lines(document.getElementById("root")), prerendered: lines(template.content) };
  }, prerendered);

describe("the workspace page's first frame", () => {
  it("is in the built index.html: header, empty explorer, start panel and the restoring status", () => {
    for (const text of [
      'class="sql-desktop-header"',
      "Corvelle Works SQL</h1>",
      'aria-label="Explorer"',
      "Local files. Remote databases.",
      "Open SQLite database",
      '<footer class="sql-desktop-status">',
      "Restoring workspace...",
    ]) {
      assert.ok(prerendered.includes(text), `pre-rendered markup lacks ${text}`);
    }
    assert.equal(/<script(?![^>]*\bsrc=)/.test(indexHtml), false, "an inline script");
    assert.equal(indexHtml.includes("Drafts restored"), false);
  });

  it("is taken over by hydration: same nodes, same markup, no mismatch reported", async () => {
    const { page, problems, close } = await openInitialPage();
    try {
      await eventually(async () => {
        const kept = await page.evaluate(() => {
          const now = new Set(document.querySelectorAll("#root *"));
          return { parsed: window.__parsed.length, gone: window.__parsed.filter((e) => !now.has(e)).map((e) => e.outerHTML.slice(0, 80)) };
        });
        assert.ok(kept.parsed > 100, `parsed ${kept.parsed} elements`);
        assert.deepEqual(kept.gone, []);
        const { shown, prerendered: expected } = await trees(page);
        assert.deepEqual(shown, expected);
        // The scripts did run: the buttons answer and the scheme follows the system.
        assert.equal(await page.evaluate(() => document.documentElement.dataset.mantineColorScheme), "light");
      });
      await page.getByRole("button", { name: "Ask AI" }).click();
      await page.getByRole("complementary", { name: "Ask AI" }).waitFor();
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  it("is what a first render in the browser shows", async () => {
    const { page, problems, close } = await openInitialPage({ emptyRoot: true });
    try {
      await eventually(async () => {
        const { shown, prerendered: expected } = await trees(page);
        assert.ok(expected.length > 100, "nothing pre-rendered");
        assert.deepEqual(shown, expected);
      });
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });
});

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
          const big = page.getByRole("heading", { name: "404", exact: true });
          const line = page.getByRole("heading", { name: "This page could not be found." });
          await line.waitFor();
          await eventually(async () => {
            assert.equal(await page.title(), "404: This page could not be found");
            const [a, b] = [await big.boundingBox(), await line.boundingBox()];
            assert.ok(a.x + a.width <= b.x && Math.abs(a.y - b.y) < 2, `not side by side: ${JSON.stringify([a, b])}`);
            const sizes = await page.evaluate(() => [...document.querySelectorAll("h1, h2")].map((h) => parseFloat(getComputedStyle(h).fontSize)));
            assert.ok(sizes[0] > sizes[1], `404 is not the larger text: ${sizes}`);
            const colors = await page.evaluate(() => [getComputedStyle(document.body).color, getComputedStyle(document.body).backgroundColor]);
            assert.deepEqual(colors, [color, background]);
          });
        }
        await page.screenshot({ path: join(outputDir, `web-not-found-${scheme}.png`) });
        assert.deepEqual(problems, []);
      } finally {
        await browser.close();
      }
    });
  }
});
