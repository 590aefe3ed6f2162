#!/usr/bin/env python3
"""The page's side of the shell's events in the real window: a draft of an AI application over
MCP (plain HTTP) opens an "MCP draft" tab and is answered by the page; a dropped mix of a folder
and more than 20 files opens as sources, cut at 20 by the back end; the File menu's items,
chosen through the shell's own menu handlers, reach the page.

Usage: page_events_test.py <binary> <embedded-front-end-folder> <output-folder> <temp-folder>
"""
import json
import os
import sqlite3
import sys
import threading
import time

from main_window_test import settle, wait_until
from mcp_window_test import tool
from window_app import App, Checks, make_work, require_free_mcp_port, run_road

BINARY, FRONT_END, OUTPUT, TEMP = sys.argv[1:5]
check = Checks()

TABS = "return [...document.querySelectorAll('[role=\"tab\"]')].map((t) => [t.textContent, t.getAttribute('aria-selected')])"
SOURCES = "return [...document.querySelectorAll('.sql-desktop-source-name span')].map((s) => s.textContent)"
ALERT = "return [...document.querySelectorAll('[role=\"alert\"]')].map((a) => a.textContent).join(' ')"
EDITOR = "const e = document.querySelector('.cm-content'); return e ? e.textContent : null;"
DIALOGS = "return [...document.querySelectorAll('[role=\"dialog\"]')].map((d) => d.textContent.slice(0, 60))"


def active_tab(app):
    return next((name for name, selected in app.sync(TABS) or [] if selected == "true"), None)


def menu(app, item):
    return app.driver.run("const [id, done] = arguments; window.__CVW_E2E__.menu(id).then(done);", item)


def shown_dialogs(queue):
    try:
        with open(queue + ".shown") as f:
            return [json.loads(line) for line in f.read().splitlines() if line.strip()]
    except OSError:
        return []


def idle(app):
    # A running operation disables the header's Open button.
    return app.sync("const b = [...document.querySelectorAll('header button')].find((x) => x.textContent === 'Open');"
                    " return !!b && !b.disabled;")


def main():
    require_free_mcp_port()
    os.makedirs(OUTPUT, exist_ok=True)
    work = make_work(TEMP, "page-events-")
    data_home = os.path.join(work, "data")
    os.makedirs(data_home)
    shop = os.path.join(work, "shop.sqlite")
    with sqlite3.connect(shop) as db:
        db.executescript("CREATE TABLE items(name TEXT, price REAL); INSERT INTO items VALUES ('tea', 2.5);")
    folder = os.path.join(work, "folder")
    os.makedirs(folder)
    csvs = []
    for i in range(24):
        path = os.path.join(work, f"c{i:02}.csv")
        with open(path, "w") as f:
            f.write(f"n\n{i}\n")
        csvs.append(path)
    queue = os.path.join(work, "dialogs")
    file_items = ["sql-open", "sql-open-sqlite", "sql-open-csv", "sql-open-sql", "sql-new", "sql-save"]
    with open(queue, "w") as f:
        f.write("cancel\n" * len(file_items))

    app = App(BINARY, work, "app", data_home, queue)
    def steps():
        wait_until(lambda: idle(app), limit=60)

        # 26 paths: the folder, the database and 24 CSV files; only the first 20 are opened.
        app.driver.run("const [p, done] = arguments; window.__CVW_E2E__.drop(p).then(done);", [folder, shop] + csvs)
        expected = ["shop.sqlite"] + [f"c{i:02}.csv" for i in range(18)]
        names = settle(lambda: app.sync(SOURCES), lambda n: n == expected, limit=60)
        check("the dropped database and the first 18 CSV files open as sources", names == expected, names)
        alert = settle(lambda: app.sync(ALERT) or "", lambda a: "Some dropped files could not be opened." in a)
        check("the folder is reported as not opened", "Some dropped files could not be opened." in alert, alert)
        check("the files beyond 20 are not opened", not any(f"c{i}.csv" in (names or []) for i in range(18, 24)), names)

        boot = app.invoke("sql_bootstrap")
        shop_id = next((s["id"] for s in boot.get("value", {}).get("sources", []) if s["name"] == "shop.sqlite"), None)
        check("the back end lists the dropped database", shop_id is not None, boot)
        granted = app.invoke("sql_grant", {"id": shop_id, "schema": True, "rows": False})
        check("the database's schema is granted", granted.get("ok"), granted)
        status = app.invoke("mcp_set_enabled", {"enabled": True})
        check("the MCP server switches on", status.get("ok") and status["value"]["running"], status)

        answer = {}
        caller = threading.Thread(target=lambda: answer.update(
            tool("create_sql_query", {"source": shop_id, "query": "SELECT name FROM items"}, 11, 90)))
        caller.start()
        caller.join(timeout=90)
        result = answer.get("result", {})
        check("the AI app's call is answered: drafted, not executed",
              not result.get("isError")
              and (result.get("content") or [{}])[0] == {"type": "text", "text": '{"drafted":true,"executed":false}'},
              json.dumps(answer)[:400])
        check("the draft is the active tab, titled MCP draft",
              wait_until(lambda: active_tab(app) == "MCP draft", limit=20), app.sync(TABS))
        editor = settle(lambda: app.sync(EDITOR) or "", lambda e: "SELECT name FROM items" in e)
        check("the tab holds the drafted query", "SELECT name FROM items" in editor, editor)
        revoked = app.invoke("sql_grant", {"id": shop_id, "schema": False, "rows": False})
        check("the grant is withdrawn", revoked.get("ok"), revoked)
        refused = tool("create_sql_query", {"source": shop_id, "query": "SELECT 1"}, 12, 90)
        check("a draft for a withdrawn source is refused", json.dumps(refused).find("isError") >= 0, json.dumps(refused)[:400])
        off = app.invoke("mcp_set_enabled", {"enabled": False})
        check("the MCP server switches off", off.get("ok") and not off["value"]["running"], off)

        # File menu items, chosen through the shell's handlers.
        tabs = len(app.sync(TABS))
        check("New Query Tab is a menu item", menu(app, "sql-new-query") is True)
        check("New Query Tab opens a tab in the page",
              wait_until(lambda: len(app.sync(TABS)) == tabs + 1 and (active_tab(app) or "").startswith("Query "), limit=20),
              app.sync(TABS))
        for n, item in enumerate(file_items, start=1):
            wait_until(lambda: idle(app), limit=30)
            check(f"{item} is a menu item", menu(app, item) is True)
            check(f"{item} reaches the page, which asks the back end for its dialog",
                  wait_until(lambda: len(shown_dialogs(queue)) == n, limit=30), shown_dialogs(queue))
        wait_until(lambda: idle(app), limit=30)
        titles = [d["title"] for d in shown_dialogs(queue)]
        check("the last dialog saves the query", titles[-1:] == ["Save SQL query"], titles)
        check("the first creates nothing: dismissed dialogs open no source",
              len(app.sync(SOURCES)) == len(expected), app.sync(SOURCES))
        check("Connect PostgreSQL / MySQL is a menu item", menu(app, "sql-connect-database") is True)
        check("it opens the Connect database dialog",
              wait_until(lambda: any("Connect database" in d for d in app.sync(DIALOGS) or []), limit=20),
              app.sync(DIALOGS))
        time.sleep(0.5)
        check("no menu choice was refused", "Finish or cancel" not in (app.sync(ALERT) or ""), app.sync(ALERT))

    return run_road(app, check, steps)


if __name__ == "__main__":
    sys.exit(main())
