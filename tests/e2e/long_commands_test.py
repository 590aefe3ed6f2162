#!/usr/bin/env python3
"""The file commands in the real window, as a user takes them: a SQLite file opened through the
dialog, queried and paged, exported as CSV through the save dialog; a CSV opened, previewed,
imported into the analysis database and queried. And a long query on a worker leaves the short
commands answering and stops when cancelled.

Usage: long_commands_test.py <binary> <embedded-front-end-folder> <output-folder> <temp-folder>
"""
import json
import os
import sqlite3
import sys

from main_window_test import wait_until
from window_app import App, Checks, make_work, run_road

BINARY, FRONT_END, OUTPUT, TEMP = sys.argv[1:5]
check = Checks()

# The page's way of starting a command without awaiting it; the outcome lands in window.__long.
START_LONG = """
const [id, sql] = arguments;
window.__long = null;
window.__CVW_NATIVE__.invoke('sql_execute', { id, sql, offset: 0 }).then(
  (value) => { window.__long = { ok: true, value }; },
  (error) => { window.__long = { ok: false, error }; });
return true;
"""


def csv_field(text):
    if any(c in text for c in ',"\r\n'):
        return '"' + text.replace('"', '""') + '"'
    return text


def cells(result, set_index=0):
    return [[c["value"] for c in row] for row in result["sets"][set_index]["rows"]]


def main():
    work = make_work(TEMP, "long-commands-")
    data_home = os.path.join(work, "data")
    os.makedirs(data_home)

    db_path = os.path.join(work, "orders.sqlite")
    names = [f"item {i}" if i % 7 else f'say "hi", {i}' for i in range(1, 451)]
    with sqlite3.connect(db_path) as db:
        db.execute("CREATE TABLE orders(n INTEGER PRIMARY KEY, name TEXT)")
        db.executemany("INSERT INTO orders VALUES (?, ?)", list(enumerate(names, start=1)))
    export_path = os.path.join(work, "orders-export.csv")
    csv_path = os.path.join(work, "people.csv")
    with open(csv_path, "w", newline="") as f:
        f.write("name,age,city\nAda,36,London\nGrace,45,New York\n\"Lin, Jr.\",29,Oslo\n")
    queue = os.path.join(work, "dialogs")
    with open(queue, "w") as f:
        f.write(f"{db_path}\n{export_path}\n{csv_path}\n")

    app = App(BINARY, work, "app", data_home, queue)
    def steps():

        opened = app.invoke("sql_open", {"create": False, "kind": "sqlite"})
        check("sql_open opens the SQLite file chosen in the dialog",
              opened.get("ok") and opened["value"]["kind"] == "sqlite" and opened["value"]["path"] == db_path,
              opened)
        source = opened["value"]["id"]
        query = "SELECT n, name FROM orders ORDER BY n"
        first = app.invoke("sql_execute", {"id": source, "sql": query, "offset": 0})
        check("sql_execute answers the first page", first.get("ok")
              and first["value"]["sets"][0]["columns"] == ["n", "name"]
              and cells(first["value"])[0] == ["1", "item 1"], json.dumps(first)[:400])
        page_size = len(cells(first["value"])) if first.get("ok") else 0
        check("the first page is cut and says so",
              0 < page_size < 450 and first["value"]["sets"][0]["truncated"] is True, page_size)
        paged = app.invoke("sql_execute", {"id": source, "sql": query, "offset": 200})
        rows = cells(paged["value"]) if paged.get("ok") else []
        check("offset 200 starts at the 201st row", rows[:1] == [["201", names[200]]], json.dumps(paged)[:400])
        check("the page at offset 200 holds the next rows in order",
              rows == [[str(n), names[n - 1]] for n in range(201, 201 + len(rows))] and len(rows) == min(page_size, 250),
              len(rows))
        last = app.invoke("sql_execute", {"id": source, "sql": query, "offset": 400})
        check("the last page holds the last 50 rows and is not cut",
              last.get("ok") and cells(last["value"]) == [[str(n), names[n - 1]] for n in range(401, 451)]
              and last["value"]["sets"][0]["truncated"] is False, json.dumps(last)[:300])

        exported = app.invoke("sql_export", {"id": source, "sql": query, "format": "csv"})
        check("sql_export writes every row to the file chosen in the save dialog",
              exported == {"ok": True, "value": 450}, exported)
        expected = "n,name\n" + "".join(f"{n},{csv_field(names[n - 1])}\n" for n in range(1, 451))
        with open(export_path, "rb") as f:
            written = f.read()
        check("the exported file has the bytes of the rows", written == expected.encode(), written[:200])

        csv_source = app.invoke("sql_open", {"create": False, "kind": "csv"})
        check("sql_open opens the CSV chosen in the dialog",
              csv_source.get("ok") and csv_source["value"]["kind"] == "csv", csv_source)
        csv_id = csv_source["value"]["id"]
        options = {"delimiter": "auto", "header": True}
        preview = app.invoke("sql_preview", {"id": csv_id, "options": options, "offset": 0})
        pv = preview.get("value") or {}
        check("sql_preview shows the columns and rows",
              preview.get("ok") and pv["columns"] == ["name", "age", "city"] and pv["delimiter"] == ","
              and pv["rows"] == [["Ada", "36", "London"], ["Grace", "45", "New York"], ["Lin, Jr.", "29", "Oslo"]]
              and pv["hasMore"] is False, preview)
        analysis = app.invoke("sql_analysis")
        check("sql_analysis opens the analysis database",
              analysis.get("ok") and analysis["value"]["kind"] == "sqlite" and analysis["value"]["writable"], analysis)
        target = analysis["value"]["id"]
        columns = [{"name": "person", "source": 0, "dataType": "TEXT"},
                   {"name": "age", "source": 1, "dataType": "INTEGER"},
                   {"name": "city", "source": 2, "dataType": "TEXT"}]
        imported = app.invoke("sql_import_csv", {"id": csv_id, "database": target, "options": options,
                                                "table": "people", "columns": columns,
                                                "fingerprint": pv.get("fingerprint", "")})
        check("sql_import_csv imports every row", imported == {"ok": True, "value": 3}, imported)
        asked = app.invoke("sql_execute", {"id": target, "offset": 0,
                                           "sql": "SELECT person, age, typeof(age) FROM people ORDER BY age"})
        check("the new table answers a query with the imported values and types",
              asked.get("ok") and cells(asked["value"]) == [["Lin, Jr.", "29", "integer"],
                                                            ["Ada", "36", "integer"],
                                                            ["Grace", "45", "integer"]], asked)

        # A query without end on a worker: the main thread keeps answering and cancel stops it.
        endless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c"
        app.sync(START_LONG, source, endless)

        def running():
            # A second run on the same source is refused while the first holds it; before the
            # first one starts this short query just runs.
            probe = app.invoke("sql_execute", {"id": source, "sql": "SELECT 1", "offset": 0})
            return probe.get("error") == "This database is busy. Cancel or wait for the current operation."
        check("the long query holds its database", wait_until(running, limit=60, step=0.2))
        boot = app.invoke("sql_bootstrap")
        still = app.sync("return window.__long")
        check("sql_bootstrap answers while the long query runs",
              boot.get("ok") and len(boot["value"]["sources"]) == 3 and still is None, (boot, still))
        refused = app.invoke("sql_quit")
        check("sql_quit is refused while the query runs",
              refused == {"ok": False, "type": "string",
                         "error": "Cancel or finish the running database operation before quitting."},
              refused)
        cancelled = app.invoke("sql_cancel", {"id": source})
        check("sql_cancel answers null", cancelled == {"ok": True, "value": None}, cancelled)
        outcome = wait_until(lambda: app.sync("return window.__long"), limit=60)
        check("the cancelled run answers its cancellation sentence",
              bool(outcome) and outcome["ok"] is False
              and outcome["error"].endswith("Query cancelled or time limit reached. Transaction: none."), outcome)
        after = app.invoke("sql_execute", {"id": source, "sql": "SELECT count(*) FROM orders", "offset": 0})
        check("the database answers again after the cancel",
              after.get("ok") and cells(after["value"]) == [["450"]], after)

        shown = [json.loads(line)["title"] for line in open(queue + ".shown")]
        check("the dialogs were shown in the road's order",
              shown == ["Open SQLite database", "Re-run read-only query and export all rows", "Open CSV or TSV file"], shown)

    return run_road(app, check, steps)


if __name__ == "__main__":
    sys.exit(main())
