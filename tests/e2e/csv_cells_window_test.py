#!/usr/bin/env python3
"""CSV cell edits in the real window with real keys: a cell whose text holds a line break is
edited where the line break stays, a city cell is retyped under a filter it then stops matching,
and the saved copy is read back with a CSV reader.

Usage: csv_cells_window_test.py <binary> <embedded-front-end-folder> <output-folder> <temp-folder>
"""
import csv
import os
import sys

from csv_window_test import button, click, find
from main_window_test import wait_until
from window_app import App, Checks, keys, make_work, run_road

BINARY, FRONT_END, OUTPUT, TEMP = sys.argv[1:5]
check = Checks()
ORIGINAL = 'name,note,city\r\nAda,"line1\nline2",Oslo\r\nLin,plain,Oslo\r\nGrace,x,Paris\r\n'
CONTROL, END = "\ue009", "\ue010"


def typed(app, text):
    keys(app, *[[c] for c in text])


def field(app, label):
    return app.sync("const e = document.querySelector(`[aria-label=\"${arguments[0]}\"]`);"
                    " return e ? {tag: e.tagName, value: e.value, focused: e === document.activeElement} : null;", label)


def main():
    os.makedirs(OUTPUT, exist_ok=True)
    work = make_work(TEMP, "csv-cells-window-")
    data_home = os.path.join(work, "data")
    os.makedirs(data_home)
    csv_path = os.path.join(work, "cities.csv")
    with open(csv_path, "w", newline="") as f:
        f.write(ORIGINAL)
    copy_path = os.path.join(work, "cities-edited.csv")
    queue = os.path.join(work, "dialogs")
    with open(queue, "w") as f:
        f.write(f"{csv_path}\n{copy_path}\n")
    app = App(BINARY, work, "app", data_home, queue)

    def focus(label):
        refs = wait_until(lambda: find(app, "css selector", f'[aria-label="{label}"]'), limit=30)
        if refs:
            click(app, refs[0])
        return wait_until(lambda: (field(app, label) or {}).get("focused"), limit=15)

    def steps():
        card = wait_until(lambda: button(app, "Open CSV / TSV"), limit=60)
        wait_until(lambda: app.sync("return !arguments[0].disabled", {"element-6066-11e4-a52e-4f735466cecf": card}),
                   limit=60)
        click(app, card)
        check("the CSV view shows the file", wait_until(lambda: app.sync(
            "return [...document.querySelectorAll('.sql-desktop-csv .sql-desktop-csv-cell')].some((c) => c.textContent === 'Paris')"),
            limit=60))

        check("the filter box takes focus", focus("Filter preview page"))
        typed(app, "oslo")
        check("the filter leaves the two Oslo rows", wait_until(lambda: app.sync(
            "return document.querySelectorAll('.sql-desktop-csv tbody tr[data-row]').length === 2"), limit=30))
        toggle = find(app, "xpath", "//label[contains(normalize-space(.), 'Edit cells')]")
        click(app, toggle[0])

        note = wait_until(lambda: field(app, "note, row 1"), limit=30)
        check("a cell with a line break is edited in a text area", note and note["tag"] == "TEXTAREA"
              and note["value"] == "line1\nline2", note)
        check("the text area takes focus", focus("note, row 1"))
        keys(app, [CONTROL, END])
        typed(app, " (checked)")
        note = wait_until(lambda: (lambda f: f if f and f["value"] == "line1\nline2 (checked)" else None)(
            field(app, "note, row 1")), limit=30)
        check("the text area keeps the line break and takes the typed text", note, field(app, "note, row 1"))

        check("the city cell takes focus", focus("city, row 1"))
        keys(app, [CONTROL, "a"])
        typed(app, "Bergen")
        city = wait_until(lambda: (lambda f: f if f and f["value"] == "Bergen" else None)(field(app, "city, row 1")),
                          limit=30)
        check("every key of the edit reaches the cell its row stopped matching", city and city["focused"],
              field(app, "city, row 1"))
        shot = os.path.join(OUTPUT, "csv-cells-window.png")
        check("a picture of the edits is saved", app.screenshot(shot), shot)

        save = button(app, "Save edited CSV")
        click(app, save)
        check("the filter applies once the edit ended", wait_until(lambda: field(app, "city, row 1") is None, limit=30))
        written = wait_until(lambda: os.path.exists(copy_path) and os.path.getsize(copy_path) > 0, limit=60)
        rows = []
        if written:
            with open(copy_path, newline="") as f:
                rows = list(csv.reader(f))
        check("a CSV reader reads the saved copy with only the typed changes",
              rows == [["name", "note", "city"], ["Ada", "line1\nline2 (checked)", "Bergen"], ["Lin", "plain", "Oslo"],
                       ["Grace", "x", "Paris"]], rows)
        # The save ends with its notice; only then may the application quit.
        check("the save says so", wait_until(lambda: app.sync(
            "return document.body.textContent.includes('Saved cities-edited.csv.')"), limit=60))

    return run_road(app, check, steps)


if __name__ == "__main__":
    sys.exit(main())
