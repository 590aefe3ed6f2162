// How fast the results grid and the CSV view's grid paint in Debian's Chromium: an answer of
// 200 x 20 and 200 x 200 cells from the moment the (fake) shell answers to the next painted frame,
// a cell copy on 200 x 200, and a keystroke in CSV edit mode on 200 x 60. Also counts the table
// cells React renders again for a copy and for a keystroke. Run with `npm run bench:grid` after a
// build (CVW_WEB_DIST may point at the CMake build's dist).
import { launch, serveDist } from "../tests/page/harness.mjs";
import { installFakeBridge, localSource } from "../tests/page/fake-bridge.mjs";
import { installFakeFiles } from "../tests/page/fake-files.mjs";
import { installRenderProbe } from "../tests/page/render-probe.mjs";

const RUNS = Number(process.env.BENCH_RUNS ?? 15);
const KEYSTROKES = Number(process.env.BENCH_KEYSTROKES ?? 40);
const RECOVERY_KEY = "corvelleworks.sql.workspace.v1";

// Page side: resolves once `ready()` holds in a frame and that frame has been painted (a message
// posted from the frame's callback is delivered after its paint).
function installPaintWait() {
  window.__painted = (ready) =>
    new Promise((done) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => done(performance.now());
      const check = () => (ready() ? channel.port2.postMessage(null) : requestAnimationFrame(check));
      requestAnimationFrame(check);
    });
}

const seed = (page, record) =>
  page.addInitScript(
    ([key, value]) => {
      if (!sessionStorage.getItem("seeded")) {
        localStorage.setItem(key, value);
        sessionStorage.setItem("seeded", "1");
      }
    },
    [RECOVERY_KEY, JSON.stringify(record)],
  );

const stats = (times) => {
  const sorted = [...times].sort((a, b) => a - b);
  return { median: sorted[Math.floor(sorted.length / 2)], worst: sorted[sorted.length - 1] };
};

const line = (what, times, budget) => {
  const { median, worst } = stats(times);
  const verdict = budget === undefined ? "" : median <= budget ? `  within ${budget} ms` : `  OVER ${budget} ms`;
  console.log(`  ${what.padEnd(44)} median ${median.toFixed(1).padStart(7)} ms  worst ${worst.toFixed(1).padStart(7)} ms${verdict}`);
};

async function resultsPage(origin, rows, columns, probe = false) {
  const browser = await launch();
  const { page, context } = browser;
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin });
  if (probe) await page.addInitScript(installRenderProbe);
  await page.addInitScript(installPaintWait);
  await seed(page, { tabs: [{ id: "t1", title: "Wide", source: "db1", query: "SELECT * FROM wide" }], activeTab: "t1", sources: ["db1"], history: [] });
  await page.addInitScript(installFakeBridge, { sources: [localSource("db1")], shape: [rows, columns] });
  await page.goto(`${origin}/`);
  await page.getByRole("button", { name: "Run script" }).waitFor();
  return browser;
}

// One run: the answer is held until the click has been handled, then the time runs from the
// shell's answer to the painted grid showing that answer's first cell.
async function timeRun(page, run) {
  return page.evaluate(async (n) => {
    window.__fake.hold();
    [...document.querySelectorAll("button")].find((b) => b.textContent === "Run script").click();
    await new Promise((r) => setTimeout(r, 30));
    window.__fake.release();
    const text = `run ${n} at 0`;
    const done = await window.__painted(() =>
      [...document.querySelectorAll(".sql-desktop-results .sql-desktop-cell")].some((c) => c.textContent === text),
    );
    return done - window.__fake.answeredAt;
  }, run);
}

async function benchResults(origin, rows, columns, budget) {
  const { page, close } = await resultsPage(origin, rows, columns);
  try {
    const times = [];
    for (let i = 1; i <= RUNS + 1; i++) {
      const t = await timeRun(page, i);
      if (i > 1) times.push(t); // the first run also loads code
    }
    line(`answer -> painted grid, ${rows} x ${columns}`, times, budget);
  } finally {
    await close();
  }
}

async function benchCopy(origin) {
  const { page, close } = await resultsPage(origin, 200, 200);
  try {
    await timeRun(page, 1);
    // Cells of three kinds in turn, so each copy's notice differs from the last one.
    const times = await page.evaluate(async (count) => {
      const out = [];
      for (let i = 0; i < count; i++) {
        const kind = ["integer", "text", "null"][i % 3];
        const cell = [...document.querySelectorAll(".sql-desktop-results .sql-desktop-cell")].find((c) => c.title.startsWith(`Copy ${kind} cell`));
        const start = performance.now();
        cell.click();
        const done = await window.__painted(() => document.body.innerText.includes(`Copied ${kind} cell.`));
        out.push(done - start);
      }
      return out;
    }, RUNS);
    line("cell copy -> painted notice, 200 x 200", times);
  } finally {
    await close();
  }
  const probed = await resultsPage(origin, 200, 200, true);
  try {
    await timeRun(probed.page, 1);
    const counts = await probed.page.evaluate(async () => {
      window.__renders.reset();
      [...document.querySelectorAll(".sql-desktop-results .sql-desktop-cell")].find((c) => c.title.startsWith("Copy integer cell")).click();
      await window.__painted(() => /Copied \w+ cell\./.test(document.body.innerText));
      return { ...window.__renders, shown: document.querySelectorAll(".sql-desktop-results td").length };
    });
    console.log(`  rendered again by one copy                   ${counts.cells} of ${counts.shown} body cells, ${counts.headings} headings`);
  } finally {
    await probed.close();
  }
}

async function csvPage(origin, probe = false) {
  const browser = await launch();
  const { page } = browser;
  if (probe) await page.addInitScript(installRenderProbe);
  await page.addInitScript(installPaintWait);
  const id = "local:wide.csv";
  const header = Array.from({ length: 60 }, (_, c) => `col${c + 1}`).join(",");
  const body = Array.from({ length: 200 }, (_, r) => Array.from({ length: 60 }, (_, c) => `v${r + 1}_${c + 1}`).join(","));
  await seed(page, { tabs: [{ id: "t1", title: "wide.csv", source: id, query: "", kind: "csv" }], activeTab: "t1", sources: [id], history: [] });
  await page.addInitScript(installFakeFiles, { files: { [id]: { text: `${header}\n${body.join("\n")}\n` } } });
  await page.goto(`${origin}/`);
  await page.getByRole("region", { name: "CSV file preview" }).locator("table").waitFor();
  return browser;
}

const switchEditMode = (page) =>
  page.evaluate(async () => {
    const box = [...document.querySelectorAll("label")].find((l) => l.textContent === "Edit cells").control;
    const start = performance.now();
    box.click();
    const done = await window.__painted(() => !!document.querySelector(".sql-desktop-csv-input"));
    return done - start;
  });

const typeKeys = (page, count) =>
  page.evaluate(async (count) => {
    const input = document.querySelector('input[aria-label="col2, row 3"]');
    input.focus();
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
    const out = [];
    for (let i = 0; i < count; i++) {
      const text = `${input.value}x`;
      const start = performance.now();
      setter.call(input, text);
      input.dispatchEvent(new Event("input", { bubbles: true }));
      const done = await window.__painted(() => document.querySelector('input[aria-label="col2, row 3"]')?.value === text);
      out.push(done - start);
    }
    return out;
  }, count);

async function benchCsv(origin) {
  const { page, close } = await csvPage(origin);
  try {
    line("CSV edit mode on, 200 x 60", [await switchEditMode(page)]);
    line("CSV keystroke -> painted, 200 x 60", await typeKeys(page, KEYSTROKES), 50);
  } finally {
    await close();
  }
  const probed = await csvPage(origin, true);
  try {
    await switchEditMode(probed.page);
    await typeKeys(probed.page, 1);
    await probed.page.evaluate(() => window.__renders.reset());
    await typeKeys(probed.page, 1);
    const counts = await probed.page.evaluate(() => ({ ...window.__renders, shown: document.querySelectorAll(".sql-desktop-csv td").length }));
    console.log(`  rendered again by one keystroke              ${counts.cells} of ${counts.shown} body cells, ${counts.headings} headings`);
  } finally {
    await probed.close();
  }
}

const server = await serveDist();
const origin = `http://127.0.0.1:${server.address().port}`;
console.log(`grid paint in Chromium (${RUNS} runs, ${KEYSTROKES} keystrokes; the first run is not counted)`);
try {
  await benchResults(origin, 200, 20, 100);
  await benchResults(origin, 200, 200, 300);
  await benchCopy(origin);
  await benchCsv(origin);
} finally {
  server.close();
}
