"""Starts the desktop binary under WebKitWebDriver for one road and ends it again.

Shared by the road scripts; the WebDriver calls themselves come from main_window_test.
"""
import os
import subprocess
import sys
import tempfile

from main_window_test import Driver, _read, _status, free_port, invoke, wait_until


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def __call__(self, name, condition, detail=""):
        if condition:
            self.passed += 1
            print(f"ok - {name}")
        else:
            self.failed += 1
            print(f"FAILED - {name} {detail}")
        return bool(condition)

    def summary(self):
        print(f"{self.passed} passed, {self.failed} failed")
        return 1 if self.failed or self.passed == 0 else 0


# The page re-renders while it works, so a control is found and used in one page-side step, by an
# XPath, rather than through element handles that can go stale.
PRESS = """
const [xpath] = arguments;
const el = document.evaluate(xpath, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
if (!el || el.disabled) return false;
el.click();
return true;
"""


def press(app, xpath):
    """Clicks the first element the XPath finds; False while there is none or it is disabled."""
    return app.sync(PRESS, xpath)


def button(text):
    return f"//button[contains(normalize-space(.), '{text}')]"


def keys(app, *strokes):
    """Real key presses: each stroke is a list of keys pressed together, released in reverse."""
    actions = []
    for stroke in strokes:
        actions += [{"type": "keyDown", "value": k} for k in stroke]
        actions += [{"type": "keyUp", "value": k} for k in reversed(stroke)]
    app.driver.s("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})
    app.driver.s("DELETE", "/actions")


# Starts a command without awaiting it; its outcome lands in window[key].
START = """
const [name, args, key] = arguments;
window[key] = null;
window.__CVW_NATIVE__.invoke(name, args).then(
  (value) => { window[key] = { ok: true, value }; },
  (error) => { window[key] = { ok: false, error }; });
return true;
"""


def program_pid(binary, data_home):
    """The pid of the binary run on that data folder (not its wrapper)."""
    want = f"XDG_DATA_HOME={data_home}".encode()
    real = os.path.realpath(binary)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                env = f.read().split(b"\0")
            if want in env and os.path.realpath(f"/proc/{entry}/exe") == real:
                return int(entry)
        except OSError:
            pass
    return None


def run_road(app, check, steps, cleanup=None):
    """Starts the application, runs steps(), then quits through sql_quit and checks the exit code.
    A broken run is reported, not hidden; cleanup() runs before the application is stopped however
    the run ended, and the driver's log is printed when anything failed. Answers the exit status."""
    try:
        problem = app.start()
        if check("the application starts with its page", problem is None, problem):
            steps()
            code = app.quit()
            check("sql_quit ends the process with exit code 0", code == "0", repr(code))
    except Exception as e:  # report, do not hide, a broken run
        check("the run completes", False, repr(e))
    finally:
        if cleanup:
            cleanup()
        app.stop()
    result = check.summary()
    if result:
        print(app.log_tail())
    return result


# The port the application's MCP server always listens on.
MCP_PORT = 47824


def _listening_inodes(port):
    """The socket inodes of listening TCP sockets (IPv4 and IPv6) on port, from /proc/net."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            # local_address is ADDR:PORT in hex; state 0A is LISTEN.
            if len(fields) > 9 and int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] == "0A":
                inodes.add(fields[9])
    return inodes


def port_holder(port):
    """Who listens on port: "process PID (NAME)", "a process this user cannot see" or None."""
    inodes = _listening_inodes(port)
    if not inodes:
        return None
    links = {f"socket:[{inode}]" for inode in inodes}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
            if any(os.readlink(f"/proc/{pid}/fd/{fd}") in links for fd in fds):
                with open(f"/proc/{pid}/comm") as f:
                    return f"process {pid} ({f.read().strip()})"
        except OSError:
            continue
    return "a process this user cannot see"


def require_free_mcp_port():
    """Ends the test at once, with one sentence, when something already listens on the MCP port
    (a running copy of the application, say): the test's later checks would fail for no fault of
    the program."""
    holder = port_holder(MCP_PORT)
    if holder:
        print(f"FAILED - Port {MCP_PORT}, which this test's MCP server needs, is already taken by {holder}.")
        sys.exit(1)


def make_work(temp, prefix):
    os.makedirs(temp, exist_ok=True)
    return tempfile.mkdtemp(prefix=prefix, dir=temp)


def fresh_app(binary, temp, prefix, name="app"):
    """An App in a new work folder, on an empty data folder, whose file dialogs have no answers."""
    work = make_work(temp, prefix)
    data_home = os.path.join(work, "data")
    os.makedirs(data_home)
    queue = os.path.join(work, "dialogs")
    open(queue, "w").close()
    return App(binary, work, name, data_home, queue)


def running_servers():
    """The settings of the running test servers, from the servers.env CVW_TEST_SERVERS names."""
    values = {}
    with open(os.environ["CVW_TEST_SERVERS"]) as f:
        for line in f:
            key, sep, value = line.strip().partition("=")
            if sep:
                values[key] = value
    return values


class App:
    """One run of the binary: a WebDriver session whose browser is the binary behind a wrapper
    that records its exit code."""

    def __init__(self, binary, work, name, data_home, queue, extra_env=None):
        self.work = work
        self.exit_file = os.path.join(work, f"{name}.exit-code")
        self.log_path = os.path.join(work, f"{name}.webdriver.log")
        self.queue = queue
        wrapper = os.path.join(work, f"{name}.run-app.sh")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\n"$CVW_APP_BINARY" "$@"\necho $? > "$CVW_APP_EXIT_FILE"\n')
        os.chmod(wrapper, 0o755)
        self.env = dict(os.environ, XDG_DATA_HOME=data_home, CVW_E2E_DIALOG_QUEUE=queue, CVW_APP_BINARY=binary,
                        CVW_APP_EXIT_FILE=self.exit_file,
                        # Software rendering: Xvfb has no GPU.
                        WEBKIT_DISABLE_DMABUF_RENDERER="1", WEBKIT_DISABLE_COMPOSITING_MODE="1", NO_AT_BRIDGE="1",
                        **(extra_env or {}))
        self.wrapper = wrapper
        self.driver = None
        self.webdriver = None
        self.log = None

    def start(self):
        """Answers an error text, or None once the page is loaded with its bridge."""
        port = free_port()
        self.log = open(self.log_path, "w")
        self.webdriver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=self.env, stdout=self.log,
                                          stderr=subprocess.STDOUT)
        self.driver = Driver(port)
        if not wait_until(lambda: _status(self.driver), limit=30):
            return "WebKitWebDriver does not answer"
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": self.wrapper, "args": ["--automation"]}}}}
        self.driver.session = self.driver.call("POST", "/session", caps, timeout=120)["sessionId"]
        self.driver.s("POST", "/timeouts", {"script": 60000})
        ready = wait_until(lambda: self.sync(
            "return document.readyState === 'complete' && !!window.__CVW_NATIVE__"), limit=60)
        return None if ready else "the page did not load"

    def sync(self, script, *args):
        return self.driver.s("POST", "/execute/sync", {"script": script, "args": list(args)})

    def invoke(self, name, args=None):
        return invoke(self.driver, name, args)

    def window_info(self):
        return self.driver.run("const done = arguments[0]; window.__CVW_E2E__.window().then(done);")

    def screenshot(self, path):
        """The X server's picture of the window."""
        info = self.window_info()
        geometry = f"{info['width']}x{info['height']}+{max(info['x'], 0)}+{max(info['y'], 0)}"
        subprocess.run(["import", "-window", "root", "-crop", geometry, "+repage", path], env=self.env,
                       check=False, timeout=60)
        return os.path.exists(path) and os.path.getsize(path) > 0

    def quit(self):
        """Quits through sql_quit and answers the recorded exit code (None if the process lives on)."""
        try:
            self.invoke("sql_quit")
        except Exception:
            pass  # the process may be gone before the driver answers
        return self.wait_exit()

    def close_window(self):
        """Closes the window through the page, which quits with sql_quit, and answers the recorded
        exit code (None if the process lives on)."""
        try:
            self.driver.run("const done = arguments[0]; window.__CVW_E2E__.close().then(done);")
        except Exception:
            pass  # the process may be gone before the driver answers
        return self.wait_exit()

    def wait_exit(self, limit=60):
        return wait_until(lambda: _read(self.exit_file), limit=limit)

    def stop(self):
        try:
            if self.driver and self.driver.session:
                self.driver.call("DELETE", f"/session/{self.driver.session}", timeout=20)
        except Exception:
            pass
        if self.webdriver:
            self.webdriver.terminate()
            try:
                self.webdriver.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.webdriver.kill()
        if self.log:
            self.log.close()
            self.log = None

    def log_tail(self, size=4000):
        return (_read(self.log_path) or "")[-size:]
