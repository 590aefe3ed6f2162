#!/usr/bin/env python3
"""The two connect dialogs in the real window, through the page's own controls: the test
PostgreSQL connected from Connect database with verified TLS and the CA file chosen in the file
dialog, a query run on it and the connection closed; then Connect AI Apps switches the MCP server
on and the endpoint answers an initialize request.

Usage: connect_dialogs_test.py <binary> <embedded-front-end-folder> <output-folder> <temp-folder>
Needs CVW_TEST_SERVERS naming the servers.env of the running test servers.
"""
import json
import os
import sys
import urllib.request

from main_window_test import settle, wait_until
from window_app import App, Checks, button, make_work, press, require_free_mcp_port, run_road, running_servers

BINARY, FRONT_END, OUTPUT, TEMP = sys.argv[1:5]
ENDPOINT = "http://127.0.0.1:47824/mcp"
check = Checks()

# The dialogs re-render while they work, so each control is found and used in one page-side step.
# Sets a control's value as typing does: the element's own setter, then the events React listens to.
FILL = """
const [xpath, text] = arguments;
const el = document.evaluate(xpath, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
if (!el) return false;
el.focus();
const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, text);
el.dispatchEvent(new Event('input', { bubbles: true }));
el.dispatchEvent(new Event('change', { bubbles: true }));
return true;
"""
TEXT_OF = """
const el = document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
return el ? el.innerText : null;
"""


def fill(app, xpath, text):
    return app.sync(FILL, xpath, text)


def text_of(app, xpath):
    return app.sync(TEXT_OF, xpath)


def field(label):
    return f"//label[starts-with(normalize-space(.), '{label}')]/following::*[self::input or self::select][1]"


def dialog_open(app, title):
    return app.sync("return [...document.querySelectorAll('[role=dialog]')].some((d) => "
                    "d.querySelector('h2')?.textContent.trim() === arguments[0])", title)


def rpc(method, params):
    body = {"jsonrpc": "2.0", "id": 1, "method": method, "params": params}
    request = urllib.request.Request(ENDPOINT, data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json",
                                              "Accept": "application/json, text/event-stream"})
    with urllib.request.urlopen(request, timeout=30) as response:
        return json.loads(response.read())


def initialized():
    try:
        return rpc("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                  "clientInfo": {"name": "connect-dialogs-test", "version": "1"}})
    except OSError:
        return None


def main():
    require_free_mcp_port()
    env = running_servers()
    os.makedirs(OUTPUT, exist_ok=True)
    work = make_work(TEMP, "connect-dialogs-")
    data_home = os.path.join(work, "data")
    os.makedirs(data_home)
    queue = os.path.join(work, "dialogs")
    with open(queue, "w") as f:
        f.write(env["CVW_TEST_CA"] + "\n")

    app = App(BINARY, work, "app", data_home, queue)
    source = None
    def steps():
        nonlocal source

        pressed = wait_until(lambda: press(app, button("Connect database")), limit=60)
        opened = wait_until(lambda: dialog_open(app, "Connect database"), limit=30)
        check("the page's button opens Connect database", pressed and opened)
        filled = [fill(app, field(label), value) for label, value in [
            ("Database engine", "postgres"),
            ("Connection name", "Test PostgreSQL"),
            ("Database host", env["CVW_PG_HOST"]),
            ("Database port", env["CVW_PG_PORT"]),
            ("Database name", env["CVW_PG_DATABASE"]),
            ("Database username", env["CVW_PG_USER"]),
            ("Database password", env["CVW_PG_PASSWORD"]),
            ("Database TLS", "verify"),
        ]]
        check("the dialog's fields take the server's details", all(filled), filled)
        press(app, button("Choose CA certificate..."))
        chose = wait_until(lambda: app.sync("return document.body.innerText.includes(arguments[0])",
                                            env["CVW_TEST_CA"]), limit=30)
        check("the CA file chosen in the file dialog is shown", chose)
        shot = os.path.join(OUTPUT, "connect-database-dialog.png")
        check("a picture of the filled Connect database dialog is saved", app.screenshot(shot), shot)

        press(app, button("Connect read-only"))
        closed = wait_until(lambda: not dialog_open(app, "Connect database"), limit=60)
        check("the dialog closes once connected", closed,
              text_of(app, "//div[@role='alert']") or "")
        boot = app.invoke("sql_bootstrap")
        remote = [s for s in boot.get("value", {}).get("sources", []) if s.get("kind") == "postgres"]
        check("the connection is listed among the sources, read-only",
              len(remote) == 1 and remote[0]["writable"] is False, boot)
        source = remote[0]["id"] if remote else None
        shown = [json.loads(line)["title"] for line in open(queue + ".shown")]
        check("one file dialog was shown, for the CA file", len(shown) == 1, shown)

        ran = app.invoke("sql_execute", {"id": source, "offset": 0,
                                         "sql": "SELECT current_user, ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()"})
        rows = [[c["value"] for c in row] for row in ran["value"]["sets"][0]["rows"]] if ran.get("ok") else []
        check("a query runs over the connection, and it is encrypted",
              rows == [[env["CVW_PG_USER"], "true"]] or rows == [[env["CVW_PG_USER"], "t"]], ran)
        gone = app.invoke("sql_close", {"id": source})
        check("sql_close disconnects", gone == {"ok": True, "value": None}, gone)
        source = None
        boot = app.invoke("sql_bootstrap")
        check("no source is left", boot.get("ok") and boot["value"]["sources"] == [], boot)

        pressed = wait_until(lambda: press(app, button("Connect AI Apps")), limit=30)
        opened = wait_until(lambda: dialog_open(app, "Connect AI Apps"), limit=30)
        check("the page's button opens Connect AI Apps", pressed and opened)
        check("the endpoint does not answer before the switch", initialized() is None)
        press(app, "//label[contains(normalize-space(.), 'Enable local SQL MCP server')]")
        answer = wait_until(initialized, limit=30, step=0.5)
        check("after the switch the endpoint answers initialize",
              answer and answer.get("result", {}).get("protocolVersion") == "2025-06-18", answer)
        snippet = settle(lambda: text_of(app, "//*[@aria-label='Setup snippet']"),
                         lambda s: s and (ENDPOINT in s or "corvelle" in s))
        check("the dialog shows a setup naming the endpoint or the binary", snippet and
              (ENDPOINT in snippet or "corvelle" in snippet), snippet)
        shot = os.path.join(OUTPUT, "connect-ai-apps-dialog.png")
        check("a picture of Connect AI Apps with the server on is saved", app.screenshot(shot), shot)
        app.invoke("mcp_set_enabled", {"enabled": False})

    def cleanup():
        if source:
            try:
                app.invoke("sql_close", {"id": source})
            except Exception:
                pass

    return run_road(app, check, steps, cleanup)


if __name__ == "__main__":
    sys.exit(main())
