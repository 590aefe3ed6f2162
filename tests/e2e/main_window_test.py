#!/usr/bin/env python3
"""The desktop binary in a real window, driven through WebKitWebDriver (W3C WebDriver over HTTP).

Usage: main_window_test.py <binary> <embedded-front-end-folder> <output-folder> <temp-folder>

Runs under Xvfb. Shows that the window "main" opens as configured, that the page comes from the
embedded front end, that commands answer through window.__CVW_NATIVE__, that a close request
reaches the page, and that sql_quit ends the process with exit code 0.
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

BINARY, FRONT_END, OUTPUT, TEMP = sys.argv[1:5]

passed = 0
failed = 0


def check(name, condition, detail=""):
    global passed, failed
    if condition:
        passed += 1
        print(f"ok - {name}")
    else:
        failed += 1
        print(f"FAILED - {name} {detail}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def call(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return json.loads(response.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"{method} {path}: {e.code} {e.read()[:500]!r}")

    def s(self, method, path, body=None, timeout=60):
        return self.call(method, f"/session/{self.session}{path}", body, timeout)

    def run(self, script, *args):
        """Runs an async script whose last argument is the callback."""
        return self.s("POST", "/execute/async", {"script": script, "args": list(args)})


# Answers {ok, value} for a command call, so rejections can be compared too.
INVOKE = """
const [name, args, done] = arguments;
window.__CVW_NATIVE__.invoke(name, args).then(
  (value) => done({ ok: true, value }),
  (error) => done({ ok: false, error, type: typeof error }));
"""


def invoke(driver, name, args=None):
    return driver.run(INVOKE, name, {} if args is None else args)


def wait_until(condition, limit=30.0, step=0.1):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            value = condition()
        except RuntimeError as e:
            # A handle to a node the page has just re-rendered: look again.
            if "stale element" not in str(e):
                raise
            value = None
        if value:
            return value
        time.sleep(step)
    return condition()


def settle(read, ok, limit=30.0):
    """Reads until ok(value) holds or limit seconds have passed, and answers the last value read, so
    that a check can test it and show it: a read after an action waits for the state it asserts."""
    last = {}

    def attempt():
        last["value"] = read()
        return ok(last["value"])

    wait_until(attempt, limit)
    return last.get("value")


def main():
    os.makedirs(OUTPUT, exist_ok=True)
    os.makedirs(TEMP, exist_ok=True)
    work = tempfile.mkdtemp(prefix="main-window-", dir=TEMP)
    data_home = os.path.join(work, "data")
    os.makedirs(data_home)
    exit_file = os.path.join(work, "exit-code")
    # The driver starts the binary itself; this wrapper records how the process ended.
    wrapper = os.path.join(work, "run-app.sh")
    with open(wrapper, "w") as f:
        f.write('#!/bin/sh\n"$CVW_APP_BINARY" "$@"\necho $? > "$CVW_APP_EXIT_FILE"\n')
    os.chmod(wrapper, 0o755)
    queue = os.path.join(work, "dialogs")
    new_db = os.path.join(work, "made.sqlite")
    with open(queue, "w") as f:
        f.write(new_db + "\ncancel\n")
    env = dict(os.environ, XDG_DATA_HOME=data_home, CVW_E2E_DIALOG_QUEUE=queue, CVW_APP_BINARY=BINARY, CVW_APP_EXIT_FILE=exit_file,
               # Software rendering: Xvfb has no GPU.
               WEBKIT_DISABLE_DMABUF_RENDERER="1", WEBKIT_DISABLE_COMPOSITING_MODE="1", NO_AT_BRIDGE="1")

    port = free_port()
    driver_log = open(os.path.join(work, "webdriver.log"), "w")
    webdriver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env, stdout=driver_log,
                                 stderr=subprocess.STDOUT)
    driver = Driver(port)
    try:
        ready = wait_until(lambda: _status(driver), limit=20)
        check("WebKitWebDriver answers", bool(ready))
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": wrapper, "args": ["--automation"]}}}}
        created = driver.call("POST", "/session", caps, timeout=90)
        driver.session = created["sessionId"]
        driver.s("POST", "/timeouts", {"script": 30000})

        url = wait_until(lambda: (lambda u: u if u.startswith("cvw://localhost/") else None)(driver.s("GET", "/url")))
        check("the page is served under our own origin", url == "cvw://localhost/index.html", url)
        wait_until(lambda: driver.s("POST", "/execute/sync", {
            "script": "return document.readyState === 'complete' && !!window.__CVW_NATIVE__", "args": []}))

        info = settle(lambda: driver.run("const done = arguments[0]; window.__CVW_E2E__.window().then(done);"),
                      lambda i: (i["width"], i["height"]) == (1440, 940))
        check("the window has the configured title", info["title"] == "Corvelle Works SQL", info)
        check("the window has the configured size", (info["width"], info["height"]) == (1440, 940), info)
        wait_until(lambda: len(driver.run("const d = arguments[0]; window.__CVW_E2E__.window().then(d);")["menu"]) == 5)
        info = driver.run("const done = arguments[0]; window.__CVW_E2E__.window().then(done);")
        check("the menu bar has its five menus", info["menu"] == ["File", "Edit", "View", "Window", "Help"], info)
        rect = settle(lambda: driver.s("GET", "/window/rect"), lambda r: (r["width"], r["height"]) == (1440, 940))
        check("WebDriver sees the same window size", (rect["width"], rect["height"]) == (1440, 940), rect)

        with open(os.path.join(FRONT_END, "index.html"), encoding="utf-8") as f:
            index = f.read()
        fetched = driver.run("""
const done = arguments[0];
Promise.all(['/index.html', '/', '/no/such/page?x=1#y', '/%69ndex.html', '/../index.html'].map(
  (p) => fetch(p).then((r) => r.text().then((t) => ({ t, type: r.headers.get('content-type'),
                                                 csp: r.headers.get('content-security-policy') })))))
  .then(done, (e) => done(String(e)));
""")
        check("index.html comes from the embedded front end", fetched[0]["t"] == index)
        check("the root, unknown pages, escapes and dot-dot paths serve index.html",
              all(r["t"] == index for r in fetched[1:]), [r["t"][:40] for r in fetched])
        check("pages are served as text/html", fetched[0]["type"].startswith("text/html"), fetched[0]["type"])
        check("every asset carries the content security policy",
              "script-src 'self'" in (fetched[0]["csp"] or "") and "frame-ancestors 'none'" in fetched[0]["csp"],
              fetched[0]["csp"])
        blocked = driver.run("""
const done = arguments[0];
const s = document.createElement('script');
s.textContent = 'window.__inlineRan = true;';
document.body.appendChild(s);
setTimeout(() => done(window.__inlineRan === true), 100);
""")
        check("inline scripts are refused by the policy", blocked is False)

        forged = driver.run("""
const done = arguments[0];
window.webkit.messageHandlers.cvw.postMessage(JSON.stringify(['not-the-token', 'sql_bootstrap', '{}', false]))
  .then((reply) => done(JSON.parse(reply)), (e) => done(String(e)));
""")
        check("a message without the bridge's token may not call commands",
              forged == [False, "This page may not call commands."], forged)
        framed = driver.run("""
const done = arguments[0];
const frame = document.createElement('iframe');
frame.srcdoc = '<p>inner</p>';
frame.onload = () => { done(frame.contentWindow.__CVW_NATIVE__ === undefined); frame.remove(); };
document.body.appendChild(frame);
""")
        check("frames inside the page get no bridge", framed is True, framed)

        version = driver.s("POST", "/execute/sync", {"script": "return window.__CVW_NATIVE__.version()", "args": []})
        check("version() is the application's version", version == "0.1.4", version)

        boot = invoke(driver, "sql_bootstrap")
        check("sql_bootstrap answers the bootstrap payload",
              boot == {"ok": True, "value": {"recent": [], "sources": [], "profiles": [], "transactions": []}}, boot)
        unknown = invoke(driver, "sql_no_such_command")
        check("an unknown command answers its sentence",
              unknown == {"ok": False, "error": "Command sql_no_such_command not found", "type": "string"}, unknown)
        cases = [({}, "invalid args `id` for command `sql_close`: command sql_close missing required key id"),
                 ({"id": 5}, "invalid args `id` for command `sql_close`: invalid type: integer `5`, expected a string")]
        for args, sentence in cases:
            bad = invoke(driver, "sql_close", args)
            check(f"sql_close {json.dumps(args)} answers the decoding sentence", bad.get("error") == sentence, bad)
        cancelled = invoke(driver, "sql_cancel", {"id": "remote:"})
        check("a bare remote: id is routed to the remote side",
              cancelled.get("error") == "Reconnect this database using Connect database.", cancelled)

        # Events reach the page's listeners; each one is also written to the console (the binary's
        # standard output in test builds), which outlives the process.
        driver.s("POST", "/execute/sync", {"script": """
window.__seen = [];
for (const name of ['sql://quit-request', 'sql://menu', 'sql://dropped'])
  window.__CVW_NATIVE__.listen(name, (payload) => {
    window.__seen.push({ event: name, payload });
    console.log('cvw-e2e-event ' + JSON.stringify({ event: name, payload }));
  });
window.__CVW_NATIVE__.onDragDrop((e) => window.__seen.push({ drag: e }));
""", "args": []})
        driver.run("const done = arguments[0]; window.__CVW_E2E__.menu('sql-new-query').then(done);")
        menu = wait_until(lambda: _seen(driver, "sql://menu"))
        check("a menu choice reaches the page as sql://menu", menu and menu["payload"] == "sql-new-query", menu)

        csv_path = os.path.join(work, "people.csv")
        with open(csv_path, "w") as f:
            f.write("name,age\nAda,36\n")
        driver.run("const [p, done] = arguments; window.__CVW_E2E__.drop(p).then(done);", [csv_path, work])
        dropped = wait_until(lambda: _seen(driver, "sql://dropped"))
        payload = dropped["payload"] if dropped else {}
        check("dropped files are opened and reported",
              [s["kind"] for s in payload.get("sources", [])] == ["csv"] and len(payload.get("errors", [])) == 1,
              payload)
        drag = settle(lambda: driver.s("POST", "/execute/sync",
                                       {"script": "return window.__seen.filter((e) => e.drag)", "args": []}), bool)
        check("the page hears the drop through onDragDrop",
              bool(drag) and drag[0]["drag"]["type"] == "drop" and drag[0]["drag"]["paths"] == [csv_path, work], drag)

        # Native dialogs of the test build are answered from the queue.
        created = invoke(driver, "sql_open", {"create": True})
        check("sql_open creates the database chosen in its dialog",
              created.get("ok") and created["value"]["kind"] == "sqlite" and created["value"]["writable"]
              and os.path.exists(new_db), created)
        dismissed = invoke(driver, "sql_save_query", {"text": "select 1;"})
        check("a dismissed dialog answers null", dismissed == {"ok": True, "value": None}, dismissed)
        shown = [json.loads(line) for line in (_read(queue + ".shown") or "").splitlines()]
        check("the dialogs had their titles and filters",
              [d["title"] for d in shown] == ["Create SQLite database", "Save SQL query"]
              and shown[0]["defaultName"] == "Untitled.sqlite"
              and shown[0]["filter"] == {"name": "SQLite database", "extensions": ["sqlite", "db", "sqlite3"]},
              shown)
        check("both dialogs belong to the main window", [d.get("transientForMain") for d in shown] == [True, True], shown)
        check("only Create database's dialog offers no overwriting",
              [d.get("confirmOverwrite") for d in shown] == [False, True], shown)

        # The X server's picture of the window, menu bar included.
        time.sleep(1)  # let the page paint what the drop opened
        info = driver.run("const done = arguments[0]; window.__CVW_E2E__.window().then(done);")
        shot = os.path.join(OUTPUT, "main-window.png")
        geometry = f"{info['width']}x{info['height']}+{max(info['x'], 0)}+{max(info['y'], 0)}"
        subprocess.run(["import", "-window", "root", "-crop", geometry, "+repage", shot], env=env, check=False,
                       timeout=60)
        check("a screenshot of the window is saved", os.path.exists(shot) and os.path.getsize(shot) > 0, shot)

        # A close request is held back and handed to the page, which ends the application with
        # sql_quit when nothing runs.
        try:
            driver.run("const done = arguments[0]; window.__CVW_E2E__.close().then(done);")
        except Exception:
            pass  # the process may be gone before the driver answers
        code = wait_until(lambda: _read(exit_file), limit=30)
        driver_log.flush()
        log = settle(lambda: _read(os.path.join(work, "webdriver.log")) or "",
                     lambda text: '"event":"sql://quit-request"' in text, limit=10)
        check("a close request reaches the page as sql://quit-request",
              'cvw-e2e-event {"event":"sql://quit-request","payload":null}' in log)
        check("sql_quit ends the process with exit code 0", code == "0", repr(code))
        # The policy refused the test's own inline script and nothing the page needs.
        refusals = [line for line in log.splitlines() if "CONSOLE SECURITY ERROR" in line]
        check("the page runs under its policy without other refusals", len(refusals) == 1, refusals)
        state_file = os.path.join(data_home, "com.corvelleworks.sql", ".window-state.json")
        state = json.loads(_read(state_file) or "{}")
        check("the window state is written on exit",
              state.get("main", {}).get("width") == 1440 and state["main"].get("height") == 940, state)
    except Exception as e:  # report, do not hide, a broken run
        check("the run completes", False, repr(e))
    finally:
        try:
            if driver.session:
                driver.call("DELETE", f"/session/{driver.session}", timeout=10)
        except Exception:
            pass
        webdriver.terminate()
        try:
            webdriver.wait(timeout=10)
        except subprocess.TimeoutExpired:
            webdriver.kill()
        driver_log.close()
    print(f"{passed} passed, {failed} failed")
    if failed:
        with open(os.path.join(work, "webdriver.log")) as f:
            print(f.read()[-4000:])
    return 1 if failed or passed == 0 else 0


def _status(driver):
    try:
        return (driver.call("GET", "/status", timeout=2) or {}).get("ready")
    except Exception:
        return False


def _seen(driver, name):
    events = driver.s("POST", "/execute/sync", {"script": "return window.__seen", "args": []})
    for e in events or []:
        if e.get("event") == name:
            return e
    return None


def _read(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return None


if __name__ == "__main__":
    sys.exit(main())
