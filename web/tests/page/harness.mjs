// Serves the built page on loopback and drives Debian's Chromium through playwright-core.
import { after, before } from "node:test";
import { createServer } from "node:http";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, existsSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve, sep } from "node:path";
import { chromium } from "playwright-core";

export const distDir = resolve(process.env.CVW_WEB_DIST ?? new URL("../../dist", import.meta.url).pathname);
export const outputDir = resolve(process.env.CVW_TEST_OUTPUT ?? new URL("../../test-output", import.meta.url).pathname);

// What the desktop shell sends with every asset.
export const CSP =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'";

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".json": "application/json" };

export function serveDist() {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    let file = normalize(join(distDir, path));
    if (!file.startsWith(distDir + sep) || !existsSync(file) || statSync(file).isDirectory()) file = join(distDir, "index.html");
    res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream", "content-security-policy": CSP });
    res.end(readFileSync(file));
  });
  return new Promise((done) => server.listen(0, "127.0.0.1", () => done(server)));
}

// Serves the built page while the calling test file runs; `site.origin` is its address from the
// first test on.
export function serveDistForFile() {
  const site = { server: null, origin: "" };
  before(async () => {
    mkdirSync(outputDir, { recursive: true });
    site.server = await serveDist();
    site.origin = `http://127.0.0.1:${site.server.address().port}`;
  });
  after(() => site.server.close());
  return site;
}

// The local storage key the page keeps its workspace under.
export const RECOVERY_KEY = "corvelleworks.sql.workspace.v1";

// Stores record as the page's workspace, and extra's items beside it, before the first load only:
// a reload then reads what the page itself saved.
export async function seedWorkspace(page, record, extra = {}) {
  await page.addInitScript(
    ([key, value, items]) => {
      if (!sessionStorage.getItem("seeded")) {
        localStorage.setItem(key, value);
        for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
        sessionStorage.setItem("seeded", "1");
      }
    },
    [RECOVERY_KEY, JSON.stringify(record), extra],
  );
}

// A fresh profile each time, so local storage never leaks between tests.
export async function launch(options = {}) {
  const profile = mkdtempSync(join(tmpdir(), "cvw-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    viewport: { width: 1440, height: 940 },
    ...options,
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  return {
    context,
    page: context.pages()[0] ?? (await context.newPage()),
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Collects CSP violations and uncaught errors so a test can insist there were none.
export async function watchPage(page) {
  const problems = [];
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(`console: ${m.text()}`);
  });
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  return problems;
}

// Runs check, an assertion block that reads the page, until it passes or `timeout` ms have gone,
// then throws its last failure: a read that follows an action waits for the page to draw its
// answer, as a waiting locator does. Bounds are generous, for busy machines.
export async function eventually(check, { timeout = 15000, step = 50 } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (error) {
      if (Date.now() >= end) throw error;
    }
    await new Promise((done) => setTimeout(done, step));
  }
}
