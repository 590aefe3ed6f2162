#!/usr/bin/env python3
"""Every end of the real program ends, also while something waits: File > Quit and SIGTERM while
a real file dialog is open, SIGTERM and sql_quit while a connect waits for a server that never
answers, SIGTERM while the start-up dialog of a damaged data folder shows, and a later start that
cannot reach the instance holding its data folder (no socket, a path too long for a socket).

Usage: pending_ends_test.py <binary> <embedded-front-end-folder> <output-folder> <temp-folder>
"""
import fcntl
import os
import signal
import socket
import subprocess
import sys
import threading
import time

from main_window_test import wait_until
from window_app import START, App, Checks, make_work, program_pid

BINARY, FRONT_END, OUTPUT, TEMP = sys.argv[1:5]
check = Checks()

IDENTIFIER = "com.corvelleworks.sql"
BUSY = "Cancel or finish the running database operation before quitting."
START_FAILED = "Failed to setup app: error encountered during setup hook: "


def viewable_windows():
    """The X server's viewable top-level windows as (name, is a dialog, pid of its program); an
    unnamed one as ""."""
    tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True, timeout=30).stdout
    out = []
    for line in tree.splitlines():
        line = line.strip()
        if not line.startswith("0x"):
            continue
        wid, _, rest = line.partition(" ")
        info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True, timeout=30).stdout
        if "Map State: IsViewable" not in info:
            continue
        props = subprocess.run(["xprop", "-id", wid, "_NET_WM_WINDOW_TYPE", "_NET_WM_PID"], capture_output=True,
                               text=True, timeout=30).stdout
        pid = None
        for prop in props.splitlines():
            if prop.startswith("_NET_WM_PID") and "=" in prop:
                pid = int(prop.split("=")[1])
        out.append((rest.split('"')[1] if rest.count('"') >= 2 else "", "_NET_WM_WINDOW_TYPE_DIALOG" in props, pid))
    return out


def windows_of(pid):
    return [w for w in viewable_windows() if w[2] == pid]


def dialog_shown(pid, name=None):
    """A viewable dialog of that program (with that title, when given)."""
    return any(is_dialog and owner == pid and (name is None or title == name)
               for title, is_dialog, owner in viewable_windows())


def timed_exit(app, limit=60):
    """(recorded exit code, seconds it took) from now."""
    began = time.monotonic()
    code = app.wait_exit(limit=limit)
    return code, time.monotonic() - began


def dialog_road(work, name, end):
    """sql_open shows the real dialog (no queue); end(app) ends the program while it is open."""
    data_home = os.path.join(work, f"{name}-data")
    app = App(BINARY, work, name, data_home, "")
    try:
        problem = app.start()
        if not check(f"{name}: the application starts with its page", problem is None, problem):
            return
        app.sync(START, "sql_open", {"create": False, "kind": "sqlite"}, "__open")
        pid = program_pid(BINARY, data_home)
        shown = wait_until(lambda: dialog_shown(pid, "Open SQLite database"), limit=30)
        if not check(f"{name}: the real file dialog shows", shown, viewable_windows()):
            return
        refused = app.invoke("sql_quit")
        check(f"{name}: sql_quit refuses while the dialog is open", refused.get("ok") is False and refused.get("error") == BUSY, refused)
        end(app)
        code, took = timed_exit(app)
        check(f"{name}: the program ends with exit code 0 within the 5 s bound", code == "0" and took < 5 + 5,
              (code, took))
        left = windows_of(pid)
        check(f"{name}: no window is left", not left, left)
    finally:
        app.stop()


def file_quit(app):
    try:
        app.sync("window.__CVW_E2E__.menu('quit'); return true;")
    except Exception:
        pass  # the process may be gone before the driver answers


def sigterm(app):
    os.kill(program_pid(BINARY, app.env["XDG_DATA_HOME"]), signal.SIGTERM)


class SilentServer:
    """A loopback listener that accepts connections and never answers."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.accepted = []
        self.stopping = False
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while not self.stopping:
            try:
                peer, _ = self.listener.accept()
            except OSError:
                return
            self.accepted.append(peer)

    def stop(self):
        self.stopping = True
        self.listener.close()
        for peer in self.accepted:
            peer.close()


def connect_roads(work):
    """A connect that waits for the silent server: sql_quit refuses, SIGTERM ends the program."""
    server = SilentServer()
    data_home = os.path.join(work, "connect-data")
    queue = os.path.join(work, "connect.dialogs")
    open(queue, "w").close()
    app = App(BINARY, work, "connect", data_home, queue)
    try:
        problem = app.start()
        if not check("connect: the application starts with its page", problem is None, problem):
            return
        profile = {"name": "Silent", "kind": "postgres", "host": "127.0.0.1", "port": server.port,
                   "username": "nobody", "database": "nothing", "tls": "disabled"}
        app.sync(START, "sql_connect", {"request": {"profile": profile, "password": ""}}, "__connect")
        waiting = wait_until(lambda: server.accepted, limit=30)
        if not check("connect: the connect reaches the silent server", waiting):
            return
        time.sleep(1)  # well into the connect, far from its 15 s limit
        refused = app.invoke("sql_quit")
        check("connect: sql_quit refuses while the connect runs", refused.get("ok") is False and refused.get("error") == BUSY, refused)
        pid = program_pid(BINARY, data_home)
        sigterm(app)
        code, took = timed_exit(app)
        # Without the end reaching the connect, it ends only at the 15 s connect limit.
        check("connect: SIGTERM ends the program with exit code 0 within the 5 s bound",
              code == "0" and took < 5 + 3, (code, took))
        left = windows_of(pid)
        check("connect: no window is left", not left, left)
    finally:
        app.stop()
        server.stop()


def desktop_env(data_home):
    return dict(os.environ, XDG_DATA_HOME=data_home, WEBKIT_DISABLE_DMABUF_RENDERER="1",
                WEBKIT_DISABLE_COMPOSITING_MODE="1", NO_AT_BRIDGE="1")


class Start:
    """A start of the binary as a user starts it (no automation, so start-up dialogs show)."""

    def __init__(self, work, name, data_home):
        self.err_path = os.path.join(work, f"{name}.stderr")
        self.err = open(self.err_path, "w")
        self.process = subprocess.Popen([BINARY], env=desktop_env(data_home), stdout=subprocess.DEVNULL,
                                        stderr=self.err)

    def stderr(self):
        with open(self.err_path) as f:
            return f.read()

    def shows_failure(self, sentence):
        """The start-up dialog shows with the sentence (the line written right before it)."""
        return (self.process.poll() is None and START_FAILED + sentence in self.stderr()
                and dialog_shown(self.process.pid))

    def end(self, sig=signal.SIGTERM, limit=30):
        """(exit code, seconds) after sig; None as the code when it lives on."""
        began = time.monotonic()
        self.process.send_signal(sig)
        try:
            code = self.process.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            code = None
        took = time.monotonic() - began
        self.stop()
        return code, took

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.err.close()


def startup_dialog_road(work):
    data_home = os.path.join(work, "damaged-data")
    folder = os.path.join(data_home, IDENTIFIER)
    os.makedirs(folder)
    with open(os.path.join(folder, "sources.json"), "w") as f:
        f.write("{ not json")
    first = Start(work, "damaged-1", data_home)
    second = None
    try:
        sentence = "Could not restore recent files from "
        shown = wait_until(lambda: first.shows_failure(sentence), limit=60)
        if not check("damaged: the start-up dialog shows", shown, first.stderr()[-600:]):
            return
        # The failed start holds the data folder no longer: a second start fails the same way.
        second = Start(work, "damaged-2", data_home)
        again = wait_until(lambda: second.shows_failure(sentence) or second.process.poll() is not None, limit=60)
        check("damaged: a second start is not told that the first one runs",
              again and "already runs" not in second.stderr() and second.process.poll() is None,
              second.stderr()[-600:])
        code, took = first.end()
        # Observed: well under a second.
        check("damaged: SIGTERM closes the dialog and ends the start", code == 101 and took < 5, (code, took))
        code, took = second.end(signal.SIGINT)
        check("damaged: so does SIGINT", code == 101 and took < 5, (code, took))
        pids = (first.process.pid, second.process.pid)
        left = wait_until(lambda: not [w for w in viewable_windows() if w[2] in pids], limit=10)
        check("damaged: no window is left", left, viewable_windows())
    finally:
        first.stop()
        if second:
            second.stop()


def unreachable_sentence(folder):
    return (f"Another instance of Corvelle Works SQL holds the data folder {folder}, "
            "and it cannot be reached.")


def unreachable_roads(work):
    # A holder of the lock that never listens (another machine on a shared home folder).
    data_home = os.path.join(work, "held-data")
    folder = os.path.join(data_home, IDENTIFIER)
    os.makedirs(folder)
    lock = open(os.path.join(folder, "instance.lock"), "w")
    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    later = Start(work, "held", data_home)
    try:
        shown = wait_until(lambda: later.shows_failure(unreachable_sentence(folder)), limit=60)
        check("held: a later start shows that another instance holds the folder", shown, later.stderr()[-600:])
        code, took = later.end()
        check("held: SIGTERM ends it", code == 101 and took < 5, (code, took))
    finally:
        later.stop()
        lock.close()

    # A running instance whose socket path would be over the 107 bytes of a Unix socket.
    data_home = os.path.join(work, "long-" + "x" * 100, "data")
    folder = os.path.join(data_home, IDENTIFIER)
    check("long: the socket path is over 107 bytes", len(os.path.join(folder, "instance.sock")) > 107)
    queue = os.path.join(work, "long.dialogs")
    open(queue, "w").close()
    app = App(BINARY, work, "long", data_home, queue)
    later = None
    try:
        problem = app.start()
        if not check("long: the first instance starts with its page", problem is None, problem):
            return
        later = Start(work, "long-later", data_home)
        shown = wait_until(lambda: later.shows_failure(unreachable_sentence(folder)), limit=60)
        check("long: a later start shows that another instance holds the folder", shown, later.stderr()[-600:])
        code, took = later.end()
        check("long: SIGTERM ends it", code == 101 and took < 5, (code, took))
        alive = app.invoke("sql_bootstrap")
        check("long: the first instance goes on answering", alive.get("ok"), alive)
        code = app.quit()
        check("long: the first instance quits with exit code 0", code == "0", repr(code))
    finally:
        if later:
            later.stop()
        app.stop()


def main():
    work = make_work(TEMP, "ends-")
    roads = [("dialog-quit", lambda: dialog_road(work, "dialog-quit", file_quit)),
             ("dialog-sigterm", lambda: dialog_road(work, "dialog-sigterm", sigterm)),
             ("connect", lambda: connect_roads(work)),
             ("damaged", lambda: startup_dialog_road(work)),
             ("unreachable", lambda: unreachable_roads(work))]
    for name, road in roads:
        try:
            road()
        except Exception as e:  # report, do not hide, a broken run
            check(f"{name}: the road completes", False, repr(e))
    return check.summary()


if __name__ == "__main__":
    sys.exit(main())
