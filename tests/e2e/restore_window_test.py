#!/usr/bin/env python3
"""The page keeps its work across a restart of the application: databases opened through the
page's own controls, a draft typed into the editor, the application quit through its own quit
path, then started again on the same data folder; the draft and the databases are back and the
status bar counts them. Also pictures of the start screen in light and dark.

Usage: restore_window_test.py <binary> <embedded-front-end-folder> <output-folder> <temp-folder>
"""
import json
import os
import sqlite3
import sys
import time

from main_window_test import settle, wait_until
from window_app import App, Checks, make_work

BINARY, FRONT_END, OUTPUT, TEMP = sys.argv[1:5]
check = Checks()
RECOVERY_KEY = "corvelleworks.sql.workspace.v1"
EDITOR = '.cm-content[aria-label$="query editor"]'
DRAFT = "SELECT name FROM birds WHERE wings = 2"

STATUS = """
const el = document.querySelector('footer.sql-desktop-status');
return el ? el.textContent : null;
"""
EDITOR_TEXT = f"""
const el = document.querySelector('{EDITOR}');
return el ? el.textContent : null;
"""


def fresh(action):
    """Runs an element action again when it raced the page's render (a stale node)."""
    for _ in range(20):
        try:
            return action()
        except RuntimeError as e:
            if "stale element" not in str(e):
                raise
            time.sleep(0.2)
    return action()


def element(app, css):
    found = fresh(lambda: app.driver.s("POST", "/element", {"using": "css selector", "value": css}))
    return next(iter(found.values()))


def click_start_card(app, title):
    """Clicks the start screen's card with this title, as a user would."""
    def attempt():
        cards = app.driver.s("POST", "/elements", {"using": "css selector", "value": "button.sql-desktop-start-card"})
        for card in cards:
            ref = next(iter(card.values()))
            if title in app.driver.s("GET", f"/element/{ref}/text"):
                app.driver.s("POST", f"/element/{ref}/click", {})
                return True
        return False
    return fresh(attempt)


def status_counts(app, n):
    text = app.sync(STATUS) or ""
    return text if f"{n} databases · drafts saved locally" in text else None


def make_db(path, table):
    with sqlite3.connect(path) as db:
        db.execute(f"CREATE TABLE {table}(name TEXT, wings INTEGER)")


def main():
    os.makedirs(OUTPUT, exist_ok=True)
    work = make_work(TEMP, "restore-window-")
    data_home = os.path.join(work, "data")
    os.makedirs(data_home)
    first_db = os.path.join(work, "birds.sqlite")
    second_db = os.path.join(work, "trees.sqlite")
    make_db(first_db, "birds")
    make_db(second_db, "trees")
    queue = os.path.join(work, "dialogs")
    with open(queue, "w") as f:
        f.write(f"{first_db}\n{second_db}\n")

    first = App(BINARY, work, "first", data_home, queue)
    try:
        problem = first.start()
        if not check("the application starts with its page", problem is None, problem):
            return check.summary()
        check("a fresh start counts no databases", wait_until(lambda: status_counts(first, 0), limit=60),
              first.sync(STATUS))
        check("the start screen is shown",
              wait_until(lambda: first.sync("return !!document.querySelector('.sql-desktop-welcome')"), limit=30))
        shot = os.path.join(OUTPUT, "start-screen-light.png")
        dark = first.sync("return matchMedia('(prefers-color-scheme: dark)').matches")
        check("the first start is in the light scheme", dark is False, dark)
        check("a picture of the start screen in light is saved", first.screenshot(shot), shot)

        check("the start screen's card opens a database through the dialog",
              click_start_card(first, "Open SQLite database"))
        check("the status bar counts one database", wait_until(lambda: status_counts(first, 1), limit=60),
              first.sync(STATUS))
        first.driver.run("const done = arguments[0]; window.__CVW_E2E__.menu('sql-open-sqlite').then(done);")
        check("the File menu opens a second one", wait_until(lambda: status_counts(first, 2), limit=60),
              first.sync(STATUS))

        # Opening a database gives it a query tab; a new one only if none came.
        if not wait_until(lambda: first.sync(f"return !!document.querySelector('{EDITOR}')"), limit=10):
            new_tab = element(first, '[aria-label="New query tab"]')
            first.driver.s("POST", f"/element/{new_tab}/click", {})
        editor = wait_until(lambda: first.sync(f"return !!document.querySelector('{EDITOR}')"), limit=30)
        check("a query tab with its editor is shown", editor)
        ref = element(first, EDITOR)
        first.driver.s("POST", f"/element/{ref}/click", {})
        first.driver.s("POST", f"/element/{ref}/value", {"text": DRAFT})
        typed = wait_until(lambda: (first.sync(EDITOR_TEXT) or "").endswith(DRAFT), limit=30)
        check("the typed draft is in the editor", typed, first.sync(EDITOR_TEXT))

        def recorded():
            text = first.sync(f"return localStorage.getItem('{RECOVERY_KEY}')")
            return text if text and DRAFT in text else None
        record = wait_until(recorded, limit=30)
        check("the draft is written to the recovery record", record, first.sync(
            f"return localStorage.getItem('{RECOVERY_KEY}')"))
        tabs_before = json.loads(record)["tabs"] if record else []

        # The window's close goes through the page, which quits with sql_quit.
        code = first.close_window()
        check("closing the window quits the application with exit code 0", code == "0", repr(code))
    except Exception as e:  # report, do not hide, a broken run
        check("the first run completes", False, repr(e))
    finally:
        first.stop()

    second = App(BINARY, work, "second", data_home, queue)
    try:
        problem = second.start()
        if not check("the application starts again on the same data folder", problem is None, problem):
            return check.summary()
        check("the reopened databases are counted again", wait_until(lambda: status_counts(second, 2), limit=60),
              second.sync(STATUS))
        back = wait_until(lambda: (second.sync(EDITOR_TEXT) or "").endswith(DRAFT), limit=60)
        check("the draft is back in the editor", back, second.sync(EDITOR_TEXT))
        titles = settle(lambda: second.sync("return [...document.querySelectorAll('[role=tab]')].map((t) => t.textContent)"),
                        lambda shown: all(t["title"] in " ".join(shown) for t in tabs_before))
        check("the tabs are back with their titles",
              [t["title"] for t in tabs_before] and all(t["title"] in " ".join(titles) for t in tabs_before),
              (titles, tabs_before))
        code = second.quit()
        check("sql_quit ends the second run with exit code 0", code == "0", repr(code))
    except Exception as e:
        check("the second run completes", False, repr(e))
    finally:
        second.stop()

    # The desktop's dark preference, as GTK reads it from the theme.
    dark_home = os.path.join(work, "dark-data")
    os.makedirs(dark_home)
    third = App(BINARY, work, "dark", dark_home, queue, {"GTK_THEME": "Adwaita:dark"})
    try:
        problem = third.start()
        if check("the application starts under a dark theme", problem is None, problem):
            wait_until(lambda: status_counts(third, 0), limit=60)
            dark = third.sync("return matchMedia('(prefers-color-scheme: dark)').matches")
            if dark:
                shot = os.path.join(OUTPUT, "start-screen-dark.png")
                check("a picture of the start screen in dark is saved", third.screenshot(shot), shot)
            else:
                print("skip - the page does not see the dark theme here; no dark picture")
            code = third.quit()
            check("sql_quit ends the dark run with exit code 0", code == "0", repr(code))
    except Exception as e:
        check("the dark run completes", False, repr(e))
    finally:
        third.stop()

    result = check.summary()
    if result:
        print(first.log_tail(), second.log_tail())
    return result


if __name__ == "__main__":
    sys.exit(main())
