#!/usr/bin/env python3
"""The results grid in the real window, as a user gets there: a real SQLite file opened through
the start screen, a query typed into the editor and run with Ctrl+Enter, the grid read, a picture
of it saved, then paged with Next and Previous, each page shown from its first row.

Usage: grid_window_test.py <binary> <embedded-front-end-folder> <output-folder> <temp-folder>
"""
import os
import sqlite3
import sys

from main_window_test import wait_until
from restore_window_test import click_start_card, element, status_counts
from window_app import App, Checks, button, make_work, press, run_road

BINARY, FRONT_END, OUTPUT, TEMP = sys.argv[1:5]
check = Checks()
EDITOR = '.cm-content[aria-label$="query editor"]'
QUERY = "SELECT n, name, n * 2 AS twice FROM items ORDER BY n"
ROWS = 450

# What the grid shows: its headings, its row numbers, the first row's cells, where it is scrolled.
GRID = """
const region = document.querySelector('section[aria-label="Results"]');
const grid = region && region.querySelector('.sql-desktop-grid');
if (!grid) return null;
const texts = (css) => [...grid.querySelectorAll(css)].map((e) => e.textContent);
const first = grid.querySelector('tbody tr[data-row="0"]');
return {
  headings: texts('thead th:not([aria-hidden])'),
  numbers: texts('tbody td.sql-desktop-grid-number'),
  first: first ? [...first.querySelectorAll('.sql-desktop-cell')].map((c) => c.textContent) : [],
  top: grid.scrollTop,
  summary: region.textContent.match(/\\d+ ms · \\d+ rows shown/)?.[0] ?? '',
  end: region.textContent.includes('End of result.'),
};
"""


def grid(app):
    return app.sync(GRID)


def main():
    os.makedirs(OUTPUT, exist_ok=True)
    work = make_work(TEMP, "grid-window-")
    data_home = os.path.join(work, "data")
    os.makedirs(data_home)
    db_path = os.path.join(work, "items.sqlite")
    with sqlite3.connect(db_path) as db:
        db.execute("CREATE TABLE items(n INTEGER PRIMARY KEY, name TEXT)")
        db.executemany("INSERT INTO items VALUES (?, ?)", [(n, f"item {n}") for n in range(1, ROWS + 1)])
    queue = os.path.join(work, "dialogs")
    with open(queue, "w") as f:
        f.write(f"{db_path}\n")

    app = App(BINARY, work, "app", data_home, queue)

    def shows(first_number, first_cells, settled=lambda g: True):
        def ready():
            g = grid(app)
            return g if g and g["numbers"][:1] == [first_number] and g["first"] == first_cells and settled(g) else None
        return wait_until(ready, limit=60)

    def steps():
        check("the start screen's card opens the database through the dialog",
              wait_until(lambda: click_start_card(app, "Open SQLite database"), limit=60))
        check("the status bar counts one database", wait_until(lambda: status_counts(app, 1), limit=60))
        # Opening the database gives it a query tab; a new one only if none came.
        if not wait_until(lambda: app.sync(f"return !!document.querySelector('{EDITOR}')"), limit=10):
            new_tab = element(app, '[aria-label="New query tab"]')
            app.driver.s("POST", f"/element/{new_tab}/click", {})
        check("a query tab with its editor is shown",
              wait_until(lambda: app.sync(f"return !!document.querySelector('{EDITOR}')"), limit=30))
        ref = element(app, EDITOR)
        app.driver.s("POST", f"/element/{ref}/click", {})
        app.driver.s("POST", f"/element/{ref}/value", {"text": QUERY})
        typed = wait_until(lambda: (app.sync(f"return document.querySelector('{EDITOR}').textContent") or "")
                           .endswith(QUERY), limit=30)
        check("the typed query is in the editor", typed)
        # Escape closes the completion list; Ctrl+Enter: the Control key stays down for the Enter,
        # then every key is released.
        app.driver.s("POST", f"/element/{ref}/value", {"text": "\ue00c\ue009\ue007\ue000"})

        first = shows("1", ["1", "item 1", "2"], lambda g: g["headings"] == ["#", "n", "name", "twice"]
                      and g["summary"].endswith("· 200 rows shown"))
        check("Ctrl+Enter runs the query and the grid shows its first page", first, grid(app))
        if first:
            check("the grid has the query's headings", first["headings"] == ["#", "n", "name", "twice"], first)
            check("the summary counts the page's 200 rows", first["summary"].endswith("· 200 rows shown"), first)
            check("only the rows in view are rendered", 5 < len(first["numbers"]) < 200, first["numbers"])
        shot = os.path.join(OUTPUT, "grid-window.png")
        check("a picture of the grid is saved", app.screenshot(shot), shot)

        for label, number, cells, end in [("Next", "201", ["201", "item 201", "402"], False),
                                          ("Next", "401", ["401", "item 401", "802"], True),
                                          ("Previous", "201", ["201", "item 201", "402"], False)]:
            app.sync("document.querySelector('section[aria-label=\"Results\"] .sql-desktop-grid')"
                     ".scrollTo(0, 1e6)")
            scrolled = wait_until(lambda: (grid(app) or {}).get("top", 0) > 0, limit=30)
            pressed = wait_until(lambda: press(app, button(label)), limit=60)
            page = shows(number, cells, lambda g: g["top"] == 0 and g["end"] == end)
            check(f"{label} from a scrolled grid shows row {number} at the top",
                  bool(scrolled) and bool(pressed) and page and page["top"] == 0 and page["end"] == end, grid(app))

    return run_road(app, check, steps)


if __name__ == "__main__":
    sys.exit(main())
