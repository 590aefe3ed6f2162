#!/usr/bin/env python3
"""Grid paint in the real window (WebKitGTK, software rendering as in the real-window tests):
a run of a 200 x 20 and of a 200 x 200 result on a real SQLite file, from the back end's answer
reaching the page to the next painted frame; a cell copy on 200 x 200; the CSV view's edit mode
switched on and a keystroke on a 200 x 60 page. Prints median and worst of each.

Usage: grid_window_bench.py <desktop test binary> [runs]   (under xvfb-run; holds no lock itself)
"""
import os
import sqlite3
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
sys.argv[1:] = [sys.argv[1], "", "", tempfile.gettempdir(), *sys.argv[2:]]

from main_window_test import wait_until  # noqa: E402
from restore_window_test import click_start_card, status_counts  # noqa: E402
from window_app import App  # noqa: E402

BINARY = sys.argv[1]
RUNS = int(sys.argv[5]) if len(sys.argv) > 5 else 10
KEYSTROKES = 30

# Page side. The bridge parses every answer with JSON.parse, so the moment a result's answer
# arrives is seen there; a message posted from a frame callback is delivered after its paint.
SETUP = """
if (!window.__bench) {
  const parse = JSON.parse;
  JSON.parse = function (text, ...rest) {
    if (typeof text === 'string' && text.length > 200 && text.startsWith('[true,{"sets"')) window.__answeredAt = performance.now();
    return parse.call(this, text, ...rest);
  };
  const painted = (ready) => new Promise((done) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => done(performance.now());
    const check = () => (ready() ? channel.port2.postMessage(null) : requestAnimationFrame(check));
    requestAnimationFrame(check);
  });
  const view = () => {
    const content = document.querySelector('.cm-content');
    return (content.cmTile ?? content.cmView)?.root?.view ?? content.cmView?.rootView?.view;
  };
  const buttonNamed = (text) => [...document.querySelectorAll('button')].find((b) => b.textContent === text);
  window.__bench = {
    painted,
    // A new draft (which clears the grid), then Run script; answers [answer -> paint, click -> paint].
    async run(sql, marker) {
      const v = view();
      v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: sql } });
      await painted(() => !document.querySelector('.sql-desktop-results .sql-desktop-cell'));
      window.__answeredAt = undefined;
      const start = performance.now();
      buttonNamed('Run script').click();
      const done = await painted(() => [...document.querySelectorAll('.sql-desktop-results .sql-desktop-cell')]
        .some((c) => c.textContent === marker));
      return [done - (window.__answeredAt ?? start), done - start];
    },
    async copy(kind) {
      const cell = [...document.querySelectorAll('.sql-desktop-results .sql-desktop-cell')]
        .find((c) => c.title.startsWith(`Copy ${kind} cell`));
      const start = performance.now();
      cell.click();
      const done = await painted(() => document.body.innerText.includes(`Copied ${kind} cell.`)
        || !!document.querySelector('[role="alert"]'));
      return done - start;
    },
    async editMode() {
      const box = [...document.querySelectorAll('label')].find((l) => l.textContent === 'Edit cells').control;
      const start = performance.now();
      box.click();
      return (await painted(() => !!document.querySelector('.sql-desktop-csv-input'))) - start;
    },
    async keys(label, count) {
      const input = document.querySelector(`input[aria-label="${label}"]`);
      input.focus();
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
      const out = [];
      for (let i = 0; i < count; i++) {
        const text = `${input.value}x`;
        const start = performance.now();
        setter.call(input, text);
        input.dispatchEvent(new Event('input', { bubbles: true }));
        out.push((await painted(() => document.querySelector(`input[aria-label="${label}"]`)?.value === text)) - start);
      }
      return out;
    },
  };
}
return true;
"""


def call(app, expression, *args):
    """Awaits a page-side promise; the driver's callback is the last argument."""
    return app.driver.run(f"const done = arguments[arguments.length - 1]; ({expression}).then(done, (e) => done(String(e)));",
                          *args)


def stats(times):
    s = sorted(times)
    return s[len(s) // 2], s[-1]


def line(what, times, budget=None):
    median, worst = stats(times)
    verdict = "" if budget is None else f"  within {budget} ms" if median <= budget else f"  OVER {budget} ms"
    print(f"  {what:<44} median {median:7.1f} ms  worst {worst:7.1f} ms{verdict}", flush=True)


def make_files(work):
    db_path = os.path.join(work, "wide.sqlite")
    with sqlite3.connect(db_path) as db:
        # One column fewer than shown: the run adds its marker column.
        for name, columns in (("w20", 19), ("w200", 199)):
            names = [f"c{c + 1}" for c in range(columns)]
            db.execute(f"CREATE TABLE {name}({', '.join(names)})")
            kinds = [lambda r, c: r * columns + c, lambda r, c: f"text {r + 1}.{c + 1}", lambda r, c: None]
            rows = [[kinds[c % 3](r, c) for c in range(columns)] for r in range(400)]
            db.executemany(f"INSERT INTO {name} VALUES ({', '.join('?' * columns)})", rows)
    csv_path = os.path.join(work, "wide.csv")
    with open(csv_path, "w") as f:
        f.write(",".join(f"col{c + 1}" for c in range(60)) + "\n")
        for r in range(200):
            f.write(",".join(f"v{r + 1}_{c + 1}" for c in range(60)) + "\n")
    return db_path, csv_path


def main():
    work = tempfile.mkdtemp(prefix="cvw-grid-bench-")
    data_home = os.path.join(work, "data")
    os.makedirs(data_home)
    db_path, csv_path = make_files(work)
    queue = os.path.join(work, "dialogs")
    with open(queue, "w") as f:
        f.write(f"{db_path}\n{csv_path}\n")
    app = App(BINARY, work, "bench", data_home, queue)
    print(f"grid paint in the real window, WebKitGTK ({RUNS} runs, {KEYSTROKES} keystrokes; the first run is not counted)",
          flush=True)
    try:
        problem = app.start()
        if problem:
            print(problem, app.log_tail())
            return 1
        wait_until(lambda: click_start_card(app, "Open SQLite database"), limit=60)
        wait_until(lambda: status_counts(app, 1), limit=60)
        wait_until(lambda: app.sync("return !!document.querySelector('.cm-content')"), limit=30)
        app.sync(SETUP)
        for table, columns, budget in (("w20", 20, 100), ("w200", 200, 300)):
            answer, click = [], []
            for i in range(RUNS + 1):
                marker = f"run {table} {i}"
                a, c = call(app, "window.__bench.run(arguments[0], arguments[1])",
                            f"SELECT '{marker}' AS run, * FROM {table}", marker)
                if i:
                    answer.append(a)
                    click.append(c)
            shown = app.sync("return document.querySelector('.sql-desktop-results').textContent"
                             ".match(/\\d+ rows shown/)?.[0]")
            print(f"  {table}: {shown}, {columns} columns", flush=True)
            line(f"answer -> painted grid, 200 x {columns}", answer, budget)
            line(f"click -> painted grid, 200 x {columns}", click)
        copies = [call(app, "window.__bench.copy(arguments[0])", ["integer", "text", "null"][i % 3]) for i in range(RUNS)]
        line("cell copy -> painted notice, 200 x 200", copies)

        app.driver.run("const done = arguments[0]; window.__CVW_E2E__.menu('sql-open-csv').then(done);")
        wait_until(lambda: app.sync("return !!document.querySelector('.sql-desktop-csv table')"), limit=60)
        line("CSV edit mode on, 200 x 60", [call(app, "window.__bench.editMode()")])
        wait_until(lambda: app.sync("return !!document.querySelector('input[aria-label=\"col2, row 3\"]')"), limit=60)
        line("CSV keystroke -> painted, 200 x 60", call(app, "window.__bench.keys(arguments[0], arguments[1])",
                                                         "col2, row 3", KEYSTROKES), 50)
        app.quit()
    finally:
        app.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
