#!/usr/bin/env python3
"""Local storage under real work in the real window: a 0.93 MB script opened from a .sql file
and run six times keeps drafts protected (the history keeps each run cut); with the web view's
storage then filled by other data, the warning names what fills it and how to free it; Clear
history empties the history, and once the other data is deleted the next change is saved and the
window closes.

Usage: storage_window_test.py <binary> <embedded-front-end-folder> <output-folder> <temp-folder>
"""
import json
import os
import sqlite3
import sys

from main_window_test import settle, wait_until
from window_app import App, Checks, make_work, press
from window_app import button as button_xpath

BINARY, FRONT_END, OUTPUT, TEMP = sys.argv[1:5]
check = Checks()
RECOVERY_KEY = "corvelleworks.sql.workspace.v1"
EDITOR = '.cm-content[aria-label$="query editor"]'
# One quick statement and a long comment: the size of the script, not its work, is the point.
SCRIPT = "SELECT 1 AS one;\n/*" + ("x" * 99 + "\n") * 9300 + "*/\n"
RUNS = 6

STATUS = "const el = document.querySelector('footer.sql-desktop-status'); return el ? el.textContent : '';"
RECORD = f"return localStorage.getItem('{RECOVERY_KEY}');"
# Fills what is left of the web view's local storage with other data; answers the keys written.
FILL = """
let n = 0;
for (let size = 1 << 20; size >= 1; size >>= 1) {
  for (;;) {
    try { localStorage.setItem('filler' + n, 'f'.repeat(size)); n++; } catch (e) { break; }
  }
}
return n;
"""
TYPE = f"""
const el = document.querySelector('{EDITOR}');
el.focus();
document.execCommand('insertText', false, arguments[0]);
"""
ALERT = """
const el = [...document.querySelectorAll('.mantine-Alert-root')].find((a) => a.textContent.includes('recovery'));
return el ? el.textContent : '';
"""


def record(app):
    text = app.sync(RECORD)
    return json.loads(text) if text else None


def main():
    os.makedirs(OUTPUT, exist_ok=True)
    work = make_work(TEMP, "storage-window-")
    data_home = os.path.join(work, "data")
    os.makedirs(data_home)
    db = os.path.join(work, "shop.sqlite")
    with sqlite3.connect(db) as c:
        c.execute("CREATE TABLE t(x)")
    script = os.path.join(work, "long.sql")
    with open(script, "w") as f:
        f.write(SCRIPT)
    queue = os.path.join(work, "dialogs")
    with open(queue, "w") as f:
        f.write(f"{db}\n{script}\n")

    app = App(BINARY, work, "storage", data_home, queue)
    try:
        problem = app.start()
        if not check("the application starts with its page", problem is None, problem):
            return check.summary()
        wait_until(lambda: "0 databases" in app.sync(STATUS), limit=60)
        app.driver.run("const done = arguments[0]; window.__CVW_E2E__.menu('sql-open-sqlite').then(done);")
        check("the database opens", wait_until(lambda: "1 databases" in app.sync(STATUS), limit=60), app.sync(STATUS))
        app.driver.run("const done = arguments[0]; window.__CVW_E2E__.menu('sql-open-sql').then(done);")
        loaded = wait_until(lambda: (record(app) or {}).get("tabs") and any(
            len(t["query"]) == len(SCRIPT) for t in record(app)["tabs"]), limit=60)
        check("the 0.93 MB script opens into a query tab and its recovery record", loaded)

        for i in range(RUNS):
            ran = wait_until(lambda: press(app, button_xpath("Run script")), limit=60)
            counted = wait_until(lambda: len((record(app) or {}).get("history", [])) == i + 1, limit=120)
            if not check(f"run {i + 1} of the script enters the history", ran and counted, app.sync(STATUS)):
                break
            wait_until(lambda: "Running SQL" not in app.sync(STATUS), limit=120)
        def all_cut(s):
            return len(s["history"]) == RUNS and all(e.get("cut") is True and len(e["query"]) == 4000
                                                     for e in s["history"])
        stored = settle(lambda: record(app) or {"history": []}, all_cut)
        check("every history entry keeps the script cut and marked", all_cut(stored),
              [(len(e["query"]), e.get("cut")) for e in stored["history"]])
        status = settle(lambda: app.sync(STATUS), lambda s: "drafts saved locally" in s)
        check("drafts stay protected after the runs", "drafts saved locally" in status, status)

        fillers = app.sync(FILL)
        check("other data fills the rest of local storage", fillers > 0, fillers)
        # Typed as the web view's own text input; the long editor's middle is out of the window for a click.
        app.sync(TYPE, "-- one more line that no longer fits\n")
        warning = wait_until(lambda: app.sync(ALERT) if "Local storage is full" in app.sync(ALERT) else None, limit=30)
        check("the warning names what fills local storage and how to free it",
              warning and "other page data" in warning and "query drafts" in warning and "query history" in warning
              and "Clear history in Query history" in warning, app.sync(ALERT))
        status = settle(lambda: app.sync(STATUS), lambda s: "drafts not protected" in s)
        check("drafts are reported as not protected", "drafts not protected" in status, status)
        shot = os.path.join(OUTPUT, "storage-full-warning.png")
        check("a picture of the warning is saved", app.screenshot(shot), shot)

        check("the query history opens", wait_until(lambda: press(app, button_xpath("Query history")), limit=30))
        marks = "return [...document.querySelectorAll('.sql-desktop-history-entry')]" \
                ".filter((e) => e.textContent.includes('cut: only the first 4,000 characters')).length"
        check("the dialog marks every entry as cut", wait_until(lambda: app.sync(marks) == RUNS, limit=30),
              app.sync(marks))
        check("Clear history is pressed", wait_until(lambda: press(app, button_xpath("Clear history")), limit=30))
        emptied = wait_until(lambda: app.sync("return document.body.textContent.includes('No queries run yet.')"), limit=30)
        check("the dialog is empty after Clear history", emptied)
        check("the dialog closes", wait_until(lambda: press(app, "//button[contains(@class, 'mantine-Modal-close')]"), limit=30))
        # WebKit counts the page's own text at two bytes a character against its quota, and a stored
        # value at what it holds: rewriting the large draft needs its size free again, more than the
        # cleared history gave. Deleting the other data (as deleting old chats would) frees it.
        app.sync("for (const k of Object.keys(localStorage)) if (k.startsWith('filler')) localStorage.removeItem(k);")
        app.sync(TYPE, "-- and one after the space was freed\n")
        freed = wait_until(lambda: "drafts saved locally" in app.sync(STATUS), limit=30)
        check("the next change is saved once space is freed", freed, (app.sync(STATUS), app.sync(ALERT)[:400]))
        def rewritten(r):
            return r.get("history") == [] and any("no longer fits" in t["query"] and "space was freed" in t["query"]
                                                  for t in r.get("tabs", []))
        after = settle(lambda: record(app) or {}, rewritten)
        check("the record is written without the history and with both new lines", rewritten(after),
              len(after.get("history", [])))

        code = app.close_window()
        check("closing the window quits the application with exit code 0", code == "0", repr(code))
    except Exception as e:  # report, do not hide, a broken run
        check("the run completes", False, repr(e))
    finally:
        app.stop()
    result = check.summary()
    if result:
        print(app.log_tail())
    return result


if __name__ == "__main__":
    sys.exit(main())
