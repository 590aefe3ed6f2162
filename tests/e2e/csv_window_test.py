#!/usr/bin/env python3
"""The CSV view in the real window, through the page's own controls: a real CSV opened through
the dialog, two cells edited, the edited copy saved through the save dialog and compared byte by
byte; then the file imported into the analysis database from the import panel and queried.

Usage: csv_window_test.py <binary> <embedded-front-end-folder> <output-folder> <temp-folder>
"""
import json
import os
import sys
import time

from main_window_test import settle, wait_until
from window_app import App, Checks, make_work, press, run_road
from window_app import button as button_xpath

BINARY, FRONT_END, OUTPUT, TEMP = sys.argv[1:5]
check = Checks()
ORIGINAL = "name,age,city\r\nAda,36,London\r\nGrace,45,\"New York\"\r\nLin,29,Oslo\r\n"
# The writer's form: LF endings, quotes only where needed, the edits in place.
EDITED = "name,age,city\nAda,36,London\nGrace,46,New York\nLin,29,\"Oslo, Norway\"\n"


def find(app, using, value):
    # The page re-renders while it works; WebKitWebDriver then reports a stale node for a
    # search that merely raced the render, so search again.
    for _ in range(20):
        try:
            found = app.driver.s("POST", "/elements", {"using": using, "value": value})
            return [next(iter(e.values())) for e in found]
        except RuntimeError as e:
            if "stale element" not in str(e):
                raise
            time.sleep(0.2)
    return []


def button(app, text):
    refs = find(app, "xpath", f"//button[contains(normalize-space(.), '{text}')]")
    return refs[0] if refs else None


def click(app, ref):
    app.driver.s("POST", f"/element/{ref}/click", {})


# Sets an input as typing does: the element's own value setter, then the input event that the
# page's change handlers listen to (keys sent by the driver do not reach these controlled inputs).
SET_VALUE = """
const [el, text] = arguments;
el.focus();
Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, text);
el.dispatchEvent(new Event('input', { bubbles: true }));
"""


def replace_text(app, ref, text):
    app.sync(SET_VALUE, {"element-6066-11e4-a52e-4f735466cecf": ref}, text)


# The import panel re-renders while it works, so its fields are found and filled in one step in
# the page.
FILL = """
const [xpath, text] = arguments;
const el = document.evaluate(xpath, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
if (!el) return false;
el.focus();
Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, text);
el.dispatchEvent(new Event('input', { bubbles: true }));
return true;
"""


def fill(app, xpath, text):
    return app.sync(FILL, xpath, text)


def value_of(app, css):
    return app.sync("const e = document.querySelector(arguments[0]); return e ? e.value : null;", css)


def main():
    os.makedirs(OUTPUT, exist_ok=True)
    work = make_work(TEMP, "csv-window-")
    data_home = os.path.join(work, "data")
    os.makedirs(data_home)
    csv_path = os.path.join(work, "people.csv")
    with open(csv_path, "w", newline="") as f:
        f.write(ORIGINAL)
    copy_path = os.path.join(work, "people-edited.csv")
    queue = os.path.join(work, "dialogs")
    with open(queue, "w") as f:
        f.write(f"{csv_path}\n{copy_path}\n")

    app = App(BINARY, work, "app", data_home, queue)
    def steps():
        card = wait_until(lambda: button(app, "Open CSV / TSV"), limit=60)
        wait_until(lambda: app.sync("return !arguments[0].disabled", {"element-6066-11e4-a52e-4f735466cecf": card}),
                   limit=60)
        click(app, card)
        wanted = ["Ada", "36", "London", "Grace", "45", "New York", "Lin", "29", "Oslo"]
        cells = settle(lambda: app.sync(
            "return [...document.querySelectorAll('.sql-desktop-csv .sql-desktop-csv-cell')].map((c) => c.textContent)"),
            lambda c: c == wanted, limit=60)
        check("the CSV view shows the file's cells", cells == wanted, cells)

        toggle = find(app, "xpath", "//label[contains(normalize-space(.), 'Edit cells')]")
        click(app, toggle[0])
        age = wait_until(lambda: find(app, "css selector", 'input[aria-label="age, row 2"]'), limit=30)
        check("edit mode shows the cells as inputs", bool(age))
        replace_text(app, age[0], "46")
        city = wait_until(lambda: find(app, "css selector", 'input[aria-label="city, row 3"]'), limit=30)
        replace_text(app, city[0], "Oslo, Norway")
        edited = wait_until(lambda: (value_of(app, 'input[aria-label="age, row 2"]'),
                                     value_of(app, 'input[aria-label="city, row 3"]'))
                            == ("46", "Oslo, Norway"), limit=30)
        check("two cells are edited", edited, (value_of(app, 'input[aria-label="age, row 2"]'),
                                               value_of(app, 'input[aria-label="city, row 3"]')))
        shot = os.path.join(OUTPUT, "csv-view-edit-mode.png")
        check("a picture of the CSV view in edit mode is saved", app.screenshot(shot), shot)

        save = wait_until(lambda: button(app, "Save edited CSV"), limit=30)
        check("the save button is enabled by the edits", bool(wait_until(
            lambda: app.sync("return !arguments[0].disabled", {"element-6066-11e4-a52e-4f735466cecf": save}),
            limit=30)))
        click(app, save)
        written = wait_until(lambda: os.path.exists(copy_path) and open(copy_path, "rb").read(), limit=60)
        check("the edited copy has the writer's bytes with the edits", written == EDITED.encode(), written)
        with open(csv_path, newline="") as f:
            check("the original is unchanged", f.read() == ORIGINAL)
        shown = [json.loads(line)["title"] for line in open(queue + ".shown")]
        check("the open and save dialogs were shown",
              shown == ["Open CSV or TSV file", "Save edited CSV (original is unchanged unless you select it)"],
              shown)

        # Import from the panel, with the view's edits gone after the save.
        pressed = wait_until(lambda: press(app, button_xpath("Import into SQLite")), limit=60)
        check("the import button is enabled once the edits are saved", bool(pressed))
        named = wait_until(lambda: fill(app, "//label[contains(., 'New table name')]/following::input[1]",
                                        "people_window"), limit=30)
        renamed = wait_until(lambda: fill(app, '//input[@aria-label="Imported name for column 1"]', "person"),
                             limit=30)
        check("the panel takes the table and column names", bool(named) and bool(renamed))
        went = wait_until(lambda: press(app, button_xpath("Create table and import")), limit=30)
        check("the import starts", bool(went))
        analysis = app.invoke("sql_analysis")
        target = analysis["value"]["id"] if analysis.get("ok") else ""

        def imported():
            r = app.invoke("sql_execute", {"id": target, "offset": 0,
                                           "sql": "SELECT person, age, city FROM people_window ORDER BY rowid"})
            return r if r.get("ok") else None
        asked = wait_until(imported, limit=60, step=0.5)
        rows = [[c["value"] for c in row] for row in asked["value"]["sets"][0]["rows"]] if asked else []
        check("the imported table in the analysis database answers a query",
              rows == [["Ada", "36", "London"], ["Grace", "45", "New York"], ["Lin", "29", "Oslo"]]
              or rows == [["Ada", "36", "London"], ["Grace", "46", "New York"], ["Lin", "29", "Oslo, Norway"]],
              rows)

    return run_road(app, check, steps)


if __name__ == "__main__":
    sys.exit(main())
