#!/usr/bin/env python3
"""A remote database in the real window: the test PostgreSQL connected through sql_connect with
verified TLS, a script run with sql_execute, its rows exported through the save dialog and read
back from disk.

Usage: remote_window_test.py <binary> <embedded-front-end-folder> <output-folder> <temp-folder>
Needs CVW_TEST_SERVERS naming the servers.env of the running test servers.
"""
import json
import os
import sys

from window_app import App, Checks, make_work, run_road, running_servers

BINARY, FRONT_END, OUTPUT, TEMP = sys.argv[1:5]
check = Checks()


def csv_field(text):
    if any(c in text for c in ',"\r\n'):
        return '"' + text.replace('"', '""') + '"'
    return text


def main():
    env = running_servers()
    work = make_work(TEMP, "remote-window-")
    data_home = os.path.join(work, "data")
    os.makedirs(data_home)
    csv_export = os.path.join(work, "remote.csv")
    json_export = os.path.join(work, "remote.json")
    queue = os.path.join(work, "dialogs")
    with open(queue, "w") as f:
        f.write(f"{csv_export}\n{json_export}\n")
    table = f"e2e_window_{os.getpid()}"
    names = ["plain", 'say "hi", then', "two\nlines", "caf\u00e9"]

    app = App(BINARY, work, "app", data_home, queue)
    source = None
    def steps():
        nonlocal source

        profile = {"name": "Test PostgreSQL", "kind": "postgres", "host": env["CVW_PG_HOST"],
                   "port": int(env["CVW_PG_PORT"]), "username": env["CVW_PG_USER"],
                   "database": env["CVW_PG_DATABASE"], "tls": "verify", "caFile": env["CVW_TEST_CA"], "ssh": None}
        wrong = app.invoke("sql_connect", {"request": {"profile": profile, "password": "not the password"}})
        check("a wrong password is refused with a sentence", wrong.get("ok") is False and wrong.get("error"), wrong)
        connected = app.invoke("sql_connect", {"request": {"profile": profile, "password": env["CVW_PG_PASSWORD"]}})
        check("sql_connect connects over verified TLS",
              connected.get("ok") and connected["value"]["kind"] == "postgres"
              and connected["value"]["id"].startswith("remote:"), connected)
        source = connected["value"]["id"]
        boot = app.invoke("sql_bootstrap")
        check("the connection is listed among the sources",
              boot.get("ok") and [s["id"] for s in boot["value"]["sources"]] == [source], boot)

        values = ", ".join(f"({n}, '{name}')".replace("\n", "' || chr(10) || '") for n, name in
                           [(n, name.replace("'", "''")) for n, name in enumerate(names, start=1)])
        script = (f"CREATE TABLE {table}(n integer PRIMARY KEY, name text);\n"
                  f"INSERT INTO {table} VALUES {values};\n"
                  f"SELECT n, name FROM {table} ORDER BY n;")
        refused = app.invoke("sql_execute", {"id": source, "sql": script, "offset": 0})
        check("a new connection is read-only until writes are enabled",
              refused.get("error") == "Enable writes before running this statement.", refused)
        writable = app.invoke("sql_writable", {"id": source, "enabled": True})
        check("sql_writable enables writes", writable.get("ok") and writable["value"]["writable"] is True, writable)
        ran = app.invoke("sql_execute", {"id": source, "sql": script, "offset": 0})
        sets = ran.get("value", {}).get("sets", []) if ran.get("ok") else []
        rows = [[c["value"] for c in row] for row in sets[-1]["rows"]] if sets else []
        check("sql_execute runs the script, one result per statement",
              len(sets) == 3 and sets[1]["affected"] == len(names), json.dumps(ran)[:500])
        check("the script's query answers the inserted rows",
              rows == [[str(n), name] for n, name in enumerate(names, start=1)], rows)

        query = f"SELECT n, name FROM {table} ORDER BY n"
        exported = app.invoke("sql_export", {"id": source, "sql": query, "format": "csv"})
        check("sql_export writes the rows to the file chosen in the save dialog",
              exported == {"ok": True, "value": len(names)}, exported)
        expected = "n,name\n" + "".join(f"{n},{csv_field(name)}\n" for n, name in enumerate(names, start=1))
        with open(csv_export, "rb") as f:
            written = f.read()
        check("the exported CSV has the bytes of the rows", written == expected.encode(), written)
        exported = app.invoke("sql_export", {"id": source, "sql": query, "format": "json"})
        check("a JSON export writes the same rows", exported == {"ok": True, "value": len(names)}, exported)
        with open(json_export, "rb") as f:
            written = f.read()
        # Remote exports write every value as a string, with no blank or line break.
        expected = json.dumps([{"n": str(n), "name": name} for n, name in enumerate(names, start=1)],
                              ensure_ascii=False, separators=(",", ":"))
        check("the exported JSON has the bytes of the rows, values as strings", written == expected.encode(), written)
        shown = [json.loads(line) for line in open(queue + ".shown")]
        check("the export dialogs had their titles and default names",
              [(d["title"], d["defaultName"]) for d in shown] ==
              [("Re-run read-only query and export all rows", "results.csv"),
               ("Re-run read-only query and export all rows", "results.json")], shown)

        dropped = app.invoke("sql_execute", {"id": source, "sql": f"DROP TABLE {table}", "offset": 0})
        check("the table is dropped again", dropped.get("ok"), dropped)
        closed = app.invoke("sql_close", {"id": source})
        check("sql_close disconnects", closed == {"ok": True, "value": None}, closed)
        source = None

    def cleanup():
        if source:
            try:
                app.invoke("sql_execute", {"id": source, "sql": f"DROP TABLE IF EXISTS {table}", "offset": 0})
            except Exception:
                pass

    return run_road(app, check, steps, cleanup)


if __name__ == "__main__":
    sys.exit(main())
