#!/usr/bin/env python3
"""AI applications reach the running desktop binary: the MCP server switched on from the page,
tools called over HTTP on 127.0.0.1:47824, and a drafted query forwarded to the page as
"mcp://call" and answered with mcp_respond.

Usage: mcp_window_test.py <binary> <embedded-front-end-folder> <output-folder> <temp-folder>
"""
import json
import os
import sys
import threading
import urllib.request

from main_window_test import wait_until
from window_app import App, Checks, make_work, require_free_mcp_port, run_road

BINARY, FRONT_END, OUTPUT, TEMP = sys.argv[1:5]
ENDPOINT = "http://127.0.0.1:47824/mcp"
check = Checks()


def rpc(method, params=None, ident=1, timeout=30):
    body = {"jsonrpc": "2.0", "id": ident, "method": method}
    if params is not None:
        body["params"] = params
    request = urllib.request.Request(ENDPOINT, data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json",
                                              "Accept": "application/json, text/event-stream"})
    with urllib.request.urlopen(request, timeout=timeout) as response:
        return json.loads(response.read())


def tool(name, arguments, ident=2, timeout=30):
    return rpc("tools/call", {"name": name, "arguments": arguments}, ident, timeout)


def main():
    require_free_mcp_port()
    work = make_work(TEMP, "mcp-window-")
    data_home = os.path.join(work, "data")
    os.makedirs(data_home)
    queue = os.path.join(work, "dialogs")
    db = os.path.join(work, "shop.sqlite")
    with open(queue, "w") as f:
        f.write(db + "\n")
    app = App(BINARY, work, "mcp", data_home, queue)
    invoke = lambda name, args=None: app.invoke(name, args)  # noqa: E731
    def steps():
        driver = app.driver
        created = invoke("sql_open", {"create": True})
        check("a database is created through the dialog", created.get("ok"), created)
        source = created["value"]["id"]
        filled = invoke("sql_execute", {"id": source, "offset": 0, "sql":
                        "CREATE TABLE items(name TEXT, price REAL); INSERT INTO items VALUES ('tea', 2.5), ('cake', 4);"})
        check("the page fills it", filled.get("ok"), filled)
        granted = invoke("sql_grant", {"id": source, "schema": True, "rows": True})
        check("schema and rows are granted", granted.get("ok"), granted)

        # Answers forwarded drafts straight through the bridge; the page's own draft handler has a
        # real-window test of its own, and whichever answer comes second is ignored.
        driver.s("POST", "/execute/sync", {"script": """
window.__calls = [];
window.__CVW_NATIVE__.listen('mcp://call', (payload) => {
  window.__calls.push(payload);
  window.__CVW_NATIVE__.invoke('mcp_respond', { id: payload.id,
    result: { accepted: true, tab: 'MCP draft', query: payload.arguments.query } });
});
""", "args": []})

        status = invoke("mcp_set_enabled", {"enabled": True})
        check("mcp_set_enabled switches the server on",
              status.get("ok") and status["value"]["running"] is True and status["value"]["url"] == ENDPOINT, status)

        init = rpc("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                  "clientInfo": {"name": "e2e", "version": "1"}})
        check("initialize answers the protocol version", init.get("result", {}).get("protocolVersion") == "2025-06-18", init)
        check("serverInfo names the program's version",
              init.get("result", {}).get("serverInfo", {}).get("version") == "0.1.4", init)
        names = [t["name"] for t in rpc("tools/list", ident=3)["result"]["tools"]]
        check("tools/list offers the SQL tools",
              {"get_sql_workspace", "run_sql_readonly", "create_sql_query"} <= set(names), names)
        listed = json.dumps(tool("get_sql_workspace", {}, 4))
        check("the granted source is listed", source in listed, listed[:300])
        ran = json.dumps(tool("run_sql_readonly", {"source": source, "query": "SELECT name FROM items ORDER BY price"}, 5))
        check("run_sql_readonly reads the rows", '\\"tea\\"' in ran or '"tea"' in ran, ran[:400])

        answer = {}
        t = threading.Thread(target=lambda: answer.update(
            tool("create_sql_query", {"source": source, "query": "SELECT * FROM items"}, 6, 60)))
        t.start()
        t.join(timeout=60)
        calls = driver.s("POST", "/execute/sync", {"script": "return window.__calls", "args": []}) or []
        check("the draft reaches the page as mcp://call",
              len(calls) == 1 and calls[0]["name"] == "create_sql_query"
              and calls[0]["arguments"]["query"] == "SELECT * FROM items", calls)
        check("the page's answer is the tool's result", "MCP draft" in json.dumps(answer), json.dumps(answer)[:400])

        off = invoke("mcp_set_enabled", {"enabled": False})
        check("the server switches off", off.get("ok") and off["value"]["running"] is False, off)
        def refused():
            try:
                rpc("ping", ident=7, timeout=5)
                return False
            except Exception:
                return True
        # The accept loop notices the switch at its next wake-up.
        check("nothing listens once switched off", wait_until(refused, limit=5))

    return run_road(app, check, steps)


if __name__ == "__main__":
    sys.exit(main())
