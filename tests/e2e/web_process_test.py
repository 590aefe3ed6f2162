#!/usr/bin/env python3
"""The page's web process ends under a running program (a crash, the out-of-memory killer): the
shell loads the page again, and the page shows the back end's state as it is: the database still
writable, the transaction still open with Commit and Rollback offered, no claim that anything was
reopened read-only. Commit then commits, and the window closes.

Usage: web_process_test.py <binary> <embedded-front-end-folder> <output-folder> <temp-folder>
"""
import os
import signal
import sqlite3
import subprocess
import sys

from main_window_test import Driver, _status, free_port, wait_until
from window_app import App, Checks, button, make_work, press

BINARY, FRONT_END, OUTPUT, TEMP = sys.argv[1:5]
check = Checks()

EDITOR = '.cm-content[aria-label$="query editor"]'
TYPE = f"""
const el = document.querySelector('{EDITOR}');
if (!el) return false;
el.focus();
document.execCommand('insertText', false, arguments[0]);
return true;
"""
PAGE = """
const text = (css) => [...document.querySelectorAll(css)].map((e) => e.textContent).join(' | ');
const named = (label) => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === label);
const state = (label) => (named(label) ? (named(label).disabled ? 'disabled' : 'enabled') : 'absent');
return {
  marked: !!window.__cvwBeforeTheEnd,
  status: text('footer.sql-desktop-status'),
  transaction: text('.sql-desktop-transaction'),
  notices: text('.sql-desktop-notice, [role="status"]'),
  database: document.querySelector('input[aria-label="Query database"]')?.value ?? '',
  explorer: text('aside.sql-desktop-explorer'),
  begin: state('Begin'), commit: state('Commit'), rollback: state('Rollback'),
};
"""
OPEN_NOTICE = "Transaction open in shop.sqlite. Changes are not committed. Commit or roll back before closing."


class AttachedApp(App):
    """The binary started by the road itself with an inspector server on a port of its own, so a
    WebDriver session can attach to it again: WebKit ends the automation session together with
    the web process of the page it drives."""

    def start(self):
        self.inspector = free_port()
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen([self.wrapper, "--automation"],
                                        env=dict(self.env, WEBKIT_INSPECTOR_SERVER=f"127.0.0.1:{self.inspector}"),
                                        stdout=self.log, stderr=subprocess.STDOUT)
        port = free_port()
        self.webdriver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=self.env, stdout=self.log,
                                          stderr=subprocess.STDOUT)
        self.driver = Driver(port)
        if not wait_until(lambda: _status(self.driver), limit=30):
            return "WebKitWebDriver does not answer"
        return self.attach()

    def attach(self):
        """A new session on the running program; answers an error text, or None once its page is
        loaded with its bridge."""
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "targetAddress": f"127.0.0.1:{self.inspector}"}}}}

        if self.driver.session:
            try:  # the driver lets go of a session only once it finds its page gone
                self.driver.call("DELETE", f"/session/{self.driver.session}", timeout=20)
            except RuntimeError:
                pass
            self.driver.session = None

        def session():
            try:
                return self.driver.call("POST", "/session", caps, timeout=60)["sessionId"]
            except RuntimeError:
                return None  # the program's inspector server is not listening yet

        self.driver.session = wait_until(session, limit=60, step=0.5)
        if not self.driver.session:
            return "no WebDriver session could attach to the program"
        self.driver.s("POST", "/timeouts", {"script": 60000})
        ready = wait_until(lambda: page(self) is not None and self.sync(
            "return document.readyState === 'complete' && !!window.__CVW_NATIVE__"), limit=60)
        return None if ready else "the page did not load"

    def stop(self):
        super().stop()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=30)


def page(app):
    try:
        return app.sync(PAGE)
    except RuntimeError:
        return None  # no page to ask while the web process is gone


def process_tree(root):
    """The pids under root, with their command names."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        parent = int(stat[stat.rindex(")") + 1:].split()[1])
        children.setdefault(parent, []).append((int(entry), name))
    found, todo = [], [root]
    while todo:
        for pid, name in children.get(todo.pop(), []):
            found.append((pid, name))
            todo.append(pid)
    return found


def web_processes(app):
    # The kernel keeps 15 characters of a command's name.
    return [pid for pid, name in process_tree(app.process.pid) if name.startswith("WebKitWebProces")]


def rows(db):
    with sqlite3.connect(db) as c:
        return c.execute("SELECT count(*) FROM t").fetchone()[0]


def main():
    os.makedirs(OUTPUT, exist_ok=True)
    work = make_work(TEMP, "web-process-")
    data_home = os.path.join(work, "data")
    os.makedirs(data_home)
    db = os.path.join(work, "shop.sqlite")
    with sqlite3.connect(db) as c:
        c.execute("CREATE TABLE t(x)")
    queue = os.path.join(work, "dialogs")
    with open(queue, "w") as f:
        f.write(f"{db}\n")
    app = AttachedApp(BINARY, work, "web-process", data_home, queue)

    try:
        problem = app.start()
        if not check("the application starts with its page", problem is None, problem):
            return check.summary()
        wait_until(lambda: "0 databases" in (page(app) or {}).get("status", ""), limit=60)
        app.driver.run("const done = arguments[0]; window.__CVW_E2E__.menu('sql-open-sqlite').then(done);")
        check("the database opens into a query tab",
              wait_until(lambda: app.sync(f"return !!document.querySelector('{EDITOR}')"), limit=60), page(app))
        check("Enable writes is pressed", wait_until(lambda: press(app, button("Enable writes")), limit=30))
        check("and confirmed in its dialog",
              wait_until(lambda: press(app, "//section[@role='dialog']//button[normalize-space(.)='Enable writes']"),
                         limit=30))
        check("the database is writable",
              wait_until(lambda: "writable" in (page(app) or {}).get("database", ""), limit=30), page(app))
        check("a transaction with an insert is typed", wait_until(
            lambda: app.sync(TYPE, "BEGIN; INSERT INTO t VALUES (1);"), limit=30))
        check("Run script is pressed", wait_until(lambda: press(app, button("Run script")), limit=30))
        before = wait_until(lambda: (lambda p: p if p and p["transaction"] == OPEN_NOTICE else None)(page(app)),
                            limit=60)
        check("the page shows the open transaction", before, page(app))
        check("the insert is not committed yet", rows(db) == 0)

        app.sync("window.__cvwBeforeTheEnd = true;")
        ended = web_processes(app)
        check("the page's web process is found", ended, process_tree(app.process.pid))
        for pid in ended:
            os.kill(pid, signal.SIGKILL)
        check("the page's web process ends, and the program lives on",
              wait_until(lambda: web_processes(app) and not set(web_processes(app)) & set(ended), limit=60)
              and app.process.poll() is None, (web_processes(app), ended))
        problem = app.attach()
        check("a new WebDriver session attaches to the reloaded page", problem is None, problem)
        loaded = wait_until(
            lambda: (lambda p: p if p and not p["marked"] and "1 databases" in p["status"] else None)(page(app)),
            limit=60)
        check("the shell has loaded the page again, with its database", loaded, page(app))
        # Given a moment to render what the restore found.
        after = wait_until(lambda: (lambda p: p if p and p["transaction"] == OPEN_NOTICE else None)(page(app)),
                           limit=20) or page(app) or {}
        check("the reloaded page shows the transaction still open", after.get("transaction") == OPEN_NOTICE, after)
        check("Commit and Rollback are offered, Begin is not",
              (after.get("commit"), after.get("rollback"), after.get("begin")) == ("enabled", "enabled", "disabled"),
              after)
        check("the database is still shown writable",
              "writable" in after.get("database", "") and "Lock" in after.get("explorer", ""), after)
        check("the page claims nothing was reopened read-only", "reopened read-only" not in after.get("notices", ""),
              after)
        shot = os.path.join(OUTPUT, "e2e-web-process-reloaded.png")
        check("a screenshot of the reloaded page is saved", app.screenshot(shot), shot)

        check("Commit is pressed", wait_until(lambda: press(app, button("Commit")), limit=30))
        check("the transaction bar goes", wait_until(
            lambda: (lambda p: p if p and p["transaction"] == "" and p["commit"] == "disabled" else None)(page(app)),
            limit=60), page(app))
        check("the insert is committed to the file", wait_until(lambda: rows(db) == 1, limit=30), rows(db))

        code = app.close_window()
        check("the window then closes and quits with exit code 0", code == "0", repr(code))
    except Exception as e:  # report, do not hide, a broken run
        check("the run completes", False, repr(e))
    finally:
        app.stop()
    result = check.summary()
    if result:
        print(app.log_tail())
    return result


if __name__ == "__main__":
    sys.exit(main())
