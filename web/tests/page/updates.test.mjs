// Updates inside a fake native shell: the silent check, the menu's check, installing with progress
// and an install that fails.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { eventually, launch, serveDistForFile, watchPage } from "./harness.mjs";
import { installFakeBridge } from "./fake-bridge.mjs";

const site = serveDistForFile();

const RELEASE = { version: "9.9.9", current_version: "0.1.4", notes: "Faster CSV import.\nFixes for SSH tunnels." };

// update_check answers from a list (the last answer repeats); update_install stays pending until
// the test settles it, so the installing state can be looked at.
function extendBridge({ checks }) {
  const bridge = window.__CVW_NATIVE__;
  const base = bridge.invoke.bind(bridge);
  let install;
  window.__fake.finishInstall = (failure) => (failure === null ? install.resolve(null) : install.reject(failure));
  const table = {
    mcp_status: () => ({ running: false, url: "http://127.0.0.1:47824/mcp", command: "/usr/bin/corvelle-works-sql" }),
    mcp_respond: () => null,
    open_external: () => null,
    update_check: () => (checks.length > 1 ? checks.shift() : checks[0]),
    update_install: () => new Promise((resolve, reject) => (install = { resolve, reject })),
  };
  bridge.invoke = async (name, args) => {
    if (!(name in table)) return base(name, args);
    window.__fake.calls.push([name, args ?? null]);
    return table[name](args ?? {});
  };
}

const calls = (page, name) => page.evaluate((n) => window.__fake.calls.filter((c) => c[0] === n).map((c) => c[1]), name);
const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]);
const dialog = (page) => page.getByRole("dialog", { name: "SQL app updates" });

// Opens the page and waits until the silent check after start has been answered, so that later
// steps are never overtaken by it (the next one comes hours later).
async function openShell(checks) {
  const browser = await launch();
  const { page } = browser;
  const problems = await watchPage(page);
  await page.addInitScript(installFakeBridge, { sources: [], open: [], schema: [], recent: [] });
  await page.addInitScript(extendBridge, { checks });
  await page.goto(`${site.origin}/`);
  await page.getByRole("main", { name: "Corvelle Works SQL workspace" }).waitFor();
  await page.waitForFunction(() => window.__fake.calls.some((c) => c[0] === "update_check"), null, { timeout: 20_000 });
  return { page, problems, close: browser.close };
}

async function expectOffer(page) {
  await dialog(page).getByText("Version 9.9.9 is available.").waitFor();
  await dialog(page).getByText("Faster CSV import.").waitFor();
  await dialog(page).getByText("Save files and finish transactions before restarting.").waitFor();
}

describe("update found", () => {
  it("the silent check offers the release by itself; a dismissed release returns through the menu", async () => {
    const { page, problems, close } = await openShell([RELEASE]);
    try {
      await expectOffer(page);
      await page.keyboard.press("Escape");
      await dialog(page).waitFor({ state: "detached" });
      await emit(page, "sql://menu", "sql-updates");
      await expectOffer(page);
      await eventually(async () => assert.equal((await calls(page, "update_check")).length, 2));
      assert.deepEqual(await calls(page, "update_install"), []);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  it("a silent check without a release shows nothing; the menu's check then finds one", async () => {
    const { page, problems, close } = await openShell([null, RELEASE]);
    try {
      // Nothing was shown for the empty answer.
      assert.equal(await page.getByRole("dialog").count(), 0);
      await emit(page, "sql://menu", "sql-updates");
      await expectOffer(page);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });
});

describe("installing", () => {
  it("shows the download's progress, indeterminate until a size is known", async () => {
    const { page, problems, close } = await openShell([RELEASE]);
    try {
      // Opened by the user, so the dialog stays open once the offer turns into an installation.
      await expectOffer(page);
      await emit(page, "sql://menu", "sql-updates");
      await page.waitForFunction(() => window.__fake.calls.filter((c) => c[0] === "update_check").length === 2);
      await expectOffer(page);
      await dialog(page).getByRole("button", { name: "Install and restart" }).click();
      await dialog(page).getByText("Installing update...").waitFor();
      await eventually(async () => assert.equal((await calls(page, "update_install")).length, 1));
      const bar = dialog(page).getByRole("progressbar");
      await bar.and(page.locator("[data-animated]")).waitFor();

      for (const [progress, shown] of [
        [{ downloaded: 25, total: 100 }, "25"],
        [{ downloaded: 1, total: 3 }, "33"],
        [{ downloaded: 2, total: 3 }, "67"],
        [{ downloaded: 5000, total: 5000 }, "100"],
      ]) {
        await emit(page, "update://progress", progress);
        await page.waitForFunction(
          (want) => document.querySelector('[role="dialog"] [role="progressbar"]')?.getAttribute("aria-valuenow") === want,
          shown,
        );
        await eventually(async () => assert.equal(await bar.getAttribute("data-animated"), null));
      }
      // A size of zero or none again means the length is unknown.
      await emit(page, "update://progress", { downloaded: 10, total: 0 });
      await bar.and(page.locator("[data-animated]")).waitFor();

      // The installer succeeded: the shell restarts, the page keeps saying it is installing.
      await page.evaluate(() => window.__fake.finishInstall(null));
      await page.evaluate(() => new Promise((done) => setTimeout(done, 0)));
      await dialog(page).getByText("Installing update...").waitFor();
      assert.equal(await dialog(page).getByRole("alert").count(), 0);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  it("progress events outside an install change nothing", async () => {
    const { page, close } = await openShell([RELEASE]);
    try {
      await expectOffer(page);
      await emit(page, "update://progress", { downloaded: 50, total: 100 });
      await expectOffer(page);
      assert.equal(await dialog(page).getByRole("progressbar").count(), 0);
    } finally {
      await close();
    }
  });
});

describe("failed install", () => {
  it("installing from a silently opened offer closes the dialog; the failure opens it with the back end's sentence", async () => {
    const sentence = "The downloaded update failed signature verification. Nothing was changed.";
    const { page, problems, close } = await openShell([RELEASE]);
    try {
      await expectOffer(page);
      await dialog(page).getByRole("button", { name: "Install and restart" }).click();
      await dialog(page).waitFor({ state: "detached" });
      await eventually(async () => assert.equal((await calls(page, "update_install")).length, 1));
      await emit(page, "update://progress", { downloaded: 40, total: 100 });
      await page.evaluate((s) => window.__fake.finishInstall(s), sentence);
      const alert = dialog(page).getByRole("alert");
      await alert.waitFor();
      await eventually(async () => {
        assert.equal((await alert.innerText()).trim(), sentence);
        assert.equal(await dialog(page).getByRole("progressbar").count(), 0);
        assert.equal(await dialog(page).getByRole("button", { name: "Install and restart" }).count(), 0);
      });
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });
});
