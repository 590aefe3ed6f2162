#!/usr/bin/env python3
"""Every way the real program ends leaves nothing behind: an SSH tunnel to the test PostgreSQL
through a test sshd ends with sql_quit, with SIGTERM and with SIGKILL of the program (its folder
then goes at the next start); a WAL database is whole in its main file after quitting; File >
Quit during an import into a user database and during a CSV save leaves the database as it was
and no temporary file; a second start on the same data folder opens nothing and ends with 0.

Usage: shutdown_test.py <binary> <embedded-front-end-folder> <output-folder> <temp-folder>
Needs CVW_TEST_SERVERS naming the servers.env of the running test servers.
"""
import glob
import hashlib
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import time

from main_window_test import wait_until
from window_app import START, App, Checks, make_work, program_pid, running_servers

BINARY, FRONT_END, OUTPUT, TEMP = sys.argv[1:5]
check = Checks()


class Sshd:
    """An sshd of the test's own on a loopback port, with throwaway keys."""

    def __init__(self, work):
        self.dir = os.path.join(work, "sshd")
        os.makedirs(self.dir)
        for name in ("host_key", "user_key"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(self.dir, name)],
                           check=True)
        shutil.copy(os.path.join(self.dir, "user_key.pub"), os.path.join(self.dir, "authorized_keys"))
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.user = os.environ.get("USER") or "root"
        config = os.path.join(self.dir, "sshd_config")
        with open(config, "w") as f:
            f.write(f"Port {self.port}\nListenAddress 127.0.0.1\nHostKey {self.dir}/host_key\n"
                    f"AuthorizedKeysFile {self.dir}/authorized_keys\nPidFile {self.dir}/sshd.pid\nUsePAM no\n"
                    "StrictModes no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                    "AllowTcpForwarding yes\nPermitRootLogin prohibit-password\n")
        with open(os.path.join(self.dir, "host_key.pub")) as f:
            kind, key = f.read().split()[:2]
        with open(os.path.join(self.dir, "known_hosts"), "w") as f:
            f.write(f"[127.0.0.1]:{self.port} {kind} {key}\n")
        os.makedirs("/run/sshd", exist_ok=True)
        self.process = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", config], stderr=subprocess.DEVNULL)
        wait_until(lambda: accepts(self.port), limit=10)

    def options(self):
        return {"host": "127.0.0.1", "port": self.port, "username": self.user,
                "identityFile": os.path.join(self.dir, "user_key"),
                "knownHostsFile": os.path.join(self.dir, "known_hosts")}

    def stop(self):
        self.process.kill()
        self.process.wait()


def accepts(port):
    with socket.socket() as s:
        s.settimeout(2)
        return s.connect_ex(("127.0.0.1", port)) == 0


def processes():
    """(pid, parent pid, name, environment) of every process that can be read."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/status") as f:
                fields = dict(line.split(":\t", 1) for line in f.read().splitlines() if ":\t" in line)
            with open(f"/proc/{entry}/environ", "rb") as f:
                env = f.read().split(b"\0")
            out.append((int(entry), int(fields["PPid"]), fields["Name"].strip(), fields["State"][0], env))
        except (OSError, KeyError, ValueError):
            pass
    return out


def ended(pid):
    """Gone, or a zombie nobody has reaped yet."""
    for p, _, _, state, _ in processes():
        if p == pid:
            return state == "Z"
    return True


def source_id(path):
    return hashlib.sha256(os.path.realpath(path).encode()).hexdigest()[:24]


def fingerprint(path):
    st = os.stat(path)
    return f"{st.st_size}:{st.st_mtime_ns}"


def start_app(work, name, data_home, queue_lines=()):
    queue = os.path.join(work, f"{name}.dialogs")
    with open(queue, "w") as f:
        f.write("".join(f"{line}\n" for line in queue_lines))
    app = App(BINARY, work, name, data_home, queue)
    problem = app.start()
    check(f"{name}: the application starts with its page", problem is None, problem)
    return app if problem is None else None


def connect_tunnel(app, name, env, sshd):
    """Connects through the tunnel; answers (ssh pid, forward port, tunnel folder) or None."""
    profile = {"name": "Tunnelled PostgreSQL", "kind": "postgres", "host": env["CVW_PG_HOST"],
               "port": int(env["CVW_PG_PORT"]), "username": env["CVW_PG_USER"], "database": env["CVW_PG_DATABASE"],
               "tls": "verify", "caFile": env["CVW_TEST_CA"], "ssh": sshd.options()}
    connected = app.invoke("sql_connect", {"request": {"profile": profile, "password": env["CVW_PG_PASSWORD"]}})
    if not check(f"{name}: sql_connect connects through the SSH tunnel", connected.get("ok"), connected):
        return None
    ran = app.invoke("sql_execute", {"id": connected["value"]["id"], "sql": "SELECT 6 * 7", "offset": 0})
    check(f"{name}: a query runs through the tunnel",
          ran.get("ok") and ran["value"]["sets"][0]["rows"][0][0]["value"] == "42", ran)
    pid = program_pid(BINARY, app.env["XDG_DATA_HOME"])
    ssh = [p for p, parent, comm, _, _ in processes() if parent == pid and comm == "ssh"]
    port = folder = None
    if ssh:
        with open(f"/proc/{ssh[0]}/cmdline", "rb") as f:
            args = f.read().split(b"\0")
        forward = args[args.index(b"-L") + 1].decode()
        port = int(forward.split(":")[1])
        # Other tests make tunnel folders too: this one is where the child writes its log.
        folder = os.path.dirname(os.readlink(f"/proc/{ssh[0]}/fd/2"))
    if not check(f"{name}: the program runs one ssh child with its forward and folder",
                 len(ssh) == 1 and port and accepts(port) and folder and folder.startswith("/tmp/cvw-ssh-")
                 and os.path.isdir(folder), (ssh, port, folder)):
        return None
    return ssh[0], port, folder


def check_tunnel_gone(name, tunnel, folder_too=True):
    ssh, port, folder = tunnel
    check(f"{name}: the ssh child has ended", wait_until(lambda: ended(ssh), limit=10), ssh)
    check(f"{name}: its forward accepts no connection", not accepts(port), port)
    if folder_too:
        check(f"{name}: its folder is gone", not os.path.exists(folder), folder)


def exit_code(app):
    return app.wait_exit(limit=60)


def quit_road(work, env, sshd):
    """Tunnel and WAL database, then an approved quit."""
    data_home = os.path.join(work, "quit-data")
    wal = os.path.join(work, "wal.sqlite")
    db = sqlite3.connect(wal)
    db.execute("PRAGMA journal_mode = WAL")
    db.execute("CREATE TABLE t(x)")
    db.close()  # the program's connection is to be the last one
    app = start_app(work, "quit", data_home, [wal])
    if not app:
        return
    try:
        tunnel = connect_tunnel(app, "quit", env, sshd)
        opened = app.invoke("sql_open", {"create": False, "kind": "sqlite"})
        check("quit: the WAL database opens", opened.get("ok"), opened)
        source = opened["value"]["id"]
        app.invoke("sql_writable", {"id": source, "enabled": True})
        inserted = app.invoke("sql_execute", {"id": source, "offset": 0, "sql":
                              "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 1000) "
                              "INSERT INTO t SELECT n FROM c"})
        check("quit: 1,000 rows are inserted", inserted.get("ok"), inserted)
        check("quit: the rows wait in the -wal file", os.path.exists(wal + "-wal"))
        code = app.quit()
        check("quit: sql_quit ends the process with exit code 0", code == "0", repr(code))
        if tunnel:
            check_tunnel_gone("quit", tunnel)
        check("quit: no -wal file remains", not os.path.exists(wal + "-wal"))
        copy = os.path.join(work, "wal-copy.sqlite")
        shutil.copy(wal, copy)
        db = sqlite3.connect(copy)
        count = db.execute("SELECT count(*) FROM t").fetchone()[0]
        db.close()
        check("quit: a copy of the main file alone holds the rows", count == 1000, count)
    finally:
        app.stop()


def signal_road(work, env, sshd, sig):
    name = signal.Signals(sig).name
    data_home = os.path.join(work, f"{name}-data")
    app = start_app(work, name, data_home)
    if not app:
        return None
    try:
        tunnel = connect_tunnel(app, name, env, sshd)
        pid = program_pid(BINARY, data_home)
        os.kill(pid, sig)
        code = exit_code(app)
        if sig == signal.SIGTERM:
            check("SIGTERM: the program ends in order with exit code 0", code == "0", repr(code))
        else:
            check("SIGKILL: the program is killed", code == "137", repr(code))
        if tunnel:
            check_tunnel_gone(name, tunnel, folder_too=sig != signal.SIGKILL)
        return tunnel
    finally:
        app.stop()


def wait_for_file(pattern, limit=30):
    return wait_until(lambda: glob.glob(pattern), limit=limit, step=0.01)


def file_quit(app):
    """File > Quit through the test hook; the page is not asked."""
    try:
        app.sync("window.__CVW_E2E__.menu('quit'); return true;")
    except Exception:
        pass  # the process may be gone before the driver answers


def file_quit_roads(work, killed_tunnel):
    data_home = os.path.join(work, "menu-data")
    user_db = os.path.join(work, "user.sqlite")
    db = sqlite3.connect(user_db)
    db.execute("CREATE TABLE keep(n)")
    db.executemany("INSERT INTO keep VALUES (?)", [(i,) for i in range(10)])
    db.commit()
    db.close()
    big_csv = os.path.join(work, "big.csv")
    with open(big_csv, "w") as f:
        f.write("n,name\n")
        f.writelines(f"{i},row {i}\n" for i in range(3_000_000))
    saved_csv = os.path.join(work, "saved.csv")

    if killed_tunnel:
        check("SIGKILL: the folder of the killed program's tunnel is left", os.path.exists(killed_tunnel[2]))
        # A start leaves young folders alone (another instance may be making one): this one is
        # made old, as it would be by the next start of the day.
        old = time.time() - 120
        os.utime(killed_tunnel[2], (old, old))

    # The import: cut by File > Quit while its transaction is open.
    app = start_app(work, "import", data_home, [user_db, big_csv])
    if not app:
        return
    try:
        if killed_tunnel:
            check("the next start removes the folder of the killed program's tunnel",
                  wait_until(lambda: not os.path.exists(killed_tunnel[2]), limit=10), killed_tunnel[2])
        database = app.invoke("sql_open", {"create": False, "kind": "sqlite"})
        app.invoke("sql_writable", {"id": database["value"]["id"], "enabled": True})
        csv = app.invoke("sql_open", {"create": False, "kind": "csv"})
        check("import: the database and the CSV open", database.get("ok") and csv.get("ok"), (database, csv))
        app.sync(START, "sql_import_csv", {
            "id": csv["value"]["id"], "database": database["value"]["id"],
            "options": {"delimiter": ",", "header": True}, "table": "imported",
            "columns": [{"source": 0, "name": "n", "dataType": "INTEGER"},
                        {"source": 1, "name": "name", "dataType": "TEXT"}],
            "fingerprint": fingerprint(big_csv)}, "__import")
        check("import: its transaction is open", wait_for_file(user_db + "-journal"))
        file_quit(app)
        code = exit_code(app)
        check("import: File > Quit ends the process with exit code 0", code == "0", repr(code))
        check("import: no journal is left", not os.path.exists(user_db + "-journal"))
    finally:
        app.stop()

    # The next start on the same folder: the database as it was; then the CSV save, also cut.
    app = start_app(work, "save", data_home, [saved_csv])
    if not app:
        return
    try:
        reopened = app.invoke("sql_open_recent", {"id": source_id(user_db)})
        check("save: the next start opens the database", reopened.get("ok"), reopened)
        tables = app.invoke("sql_execute", {"id": source_id(user_db), "offset": 0, "sql":
                            "SELECT group_concat(name) FROM sqlite_schema WHERE type = 'table'"})
        check("save: it holds its old table and no half table",
              tables.get("ok") and tables["value"]["sets"][0]["rows"][0][0]["value"] == "keep", tables)
        kept = app.invoke("sql_execute", {"id": source_id(user_db), "offset": 0, "sql": "SELECT count(*) FROM keep"})
        check("save: with its old rows", kept.get("ok") and kept["value"]["sets"][0]["rows"][0][0]["value"] == "10",
              kept)

        # A second start on this data folder asks this one to come forward and ends with 0.
        second = subprocess.run([BINARY], env=app.env, capture_output=True, text=True, timeout=60)
        check("a second start on the same data folder ends with 0", second.returncode == 0,
              (second.returncode, second.stderr[-400:]))
        check("it says that the folder is in use", "already runs with the data folder" in second.stderr,
              second.stderr[-400:])
        alive = app.invoke("sql_bootstrap")
        check("the first instance goes on answering", alive.get("ok"), alive)

        csv = app.invoke("sql_open_recent", {"id": source_id(big_csv)})
        check("save: the CSV opens again", csv.get("ok"), csv)
        app.sync(START, "sql_save_csv", {"id": source_id(big_csv), "options": {"delimiter": ",", "header": True},
                                         "fingerprint": fingerprint(big_csv), "edits": []}, "__save")
        check("save: its temporary file is being written", wait_for_file(os.path.join(work, "saved.*.cvw-sql-tmp")))
        file_quit(app)
        code = exit_code(app)
        check("save: File > Quit ends the process with exit code 0", code == "0", repr(code))
        left = glob.glob(os.path.join(work, "*.cvw-sql-tmp"))
        check("save: no temporary file remains", not left, left)
        if os.path.exists(saved_csv):
            check("save: a destination that was written is whole", os.path.getsize(saved_csv) == os.path.getsize(big_csv))
    finally:
        app.stop()


def main():
    env = running_servers()
    work = make_work(TEMP, "shutdown-")
    sshd = Sshd(work)
    try:
        quit_road(work, env, sshd)
        signal_road(work, env, sshd, signal.SIGTERM)
        killed = signal_road(work, env, sshd, signal.SIGKILL)
        file_quit_roads(work, killed)
    except Exception as e:  # report, do not hide, a broken run
        check("the run completes", False, repr(e))
    finally:
        sshd.stop()
    return check.summary()


if __name__ == "__main__":
    sys.exit(main())
