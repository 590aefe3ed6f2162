#!/usr/bin/env python3
"""`cmake --install` into a DESTDIR lays out the executable, the desktop entry, the metainfo and
the icons under the prefix, and the installed files are the valid ones. The entry starts the
executable by its installed path (the prefix, never the DESTDIR staging folder), so a prefix off
PATH still gets a working launcher, and neither file claims file types the program does not open.

Usage: install_test.py <build-folder> <temp-folder> "<icon sizes>"
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

BUILD, TEMP, SIZES = sys.argv[1], sys.argv[2], [int(s) for s in sys.argv[3].replace(";", " ").split()]
APP = "com.corvelleworks.sql"
failed = 0


def check(name, condition, detail=""):
    global failed
    print(("ok - " if condition else "FAILED - ") + name + ("" if condition else f" {detail}"))
    failed += 0 if condition else 1


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    return struct.unpack(">II", head[16:24])


# Install prefixes and the Exec line each must give: a plain one, and ones whose characters need
# the entry's quoting and escapes.
PREFIXES = [
    ("/opt/cvw", "Exec=/opt/cvw/bin/corvelle-works-sql"),
    ("/opt/Corvelle Works SQL", 'Exec="/opt/Corvelle Works SQL/bin/corvelle-works-sql"'),
    ("/opt/a$b%c", 'Exec="/opt/a\\\\$b%%c/bin/corvelle-works-sql"'),
]


def install(prefix, expected_exec, everything):
    dest = tempfile.mkdtemp(prefix="install-", dir=TEMP)
    try:
        run = subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], env=dict(os.environ, DESTDIR=dest),
                             capture_output=True, text=True)
        check(f"cmake --install to {prefix} succeeds", run.returncode == 0, run.stdout + run.stderr)
        root = os.path.join(dest, prefix.lstrip("/"))
        exe = os.path.join(root, "bin/corvelle-works-sql")
        check("the executable is in bin", os.path.isfile(exe) and os.access(exe, os.X_OK), exe)
        desktop = os.path.join(root, f"share/applications/{APP}.desktop")
        metainfo = os.path.join(root, f"share/metainfo/{APP}.metainfo.xml")
        check("the desktop entry is in share/applications", os.path.isfile(desktop), desktop)
        check("the metainfo is in share/metainfo", os.path.isfile(metainfo), metainfo)
        if everything:
            for size in SIZES:
                png = os.path.join(root, f"share/icons/hicolor/{size}x{size}/apps/{APP}.png")
                got = png_size(png) if os.path.isfile(png) else None
                check(f"the {size} px icon is a {size}x{size} PNG", got == (size, size), f"{png}: {got}")
            svg = os.path.join(root, f"share/icons/hicolor/scalable/apps/{APP}.svg")
            check("the scalable icon is installed", os.path.isfile(svg) and b"<svg" in open(svg, "rb").read(), svg)
        if os.path.isfile(desktop):
            valid = subprocess.run(["desktop-file-validate", desktop], capture_output=True, text=True)
            check("the installed desktop entry is valid", valid.returncode == 0 and not valid.stdout.strip(),
                  valid.stdout + valid.stderr)
            entry = open(desktop).read()
            lines = entry.splitlines()
            check(f"the entry starts the executable installed under {prefix}, not under DESTDIR",
                  [l for l in lines if l.startswith("Exec=")] == [expected_exec], entry)
            check("the entry names the installed icon", f"Icon={APP}" in lines, entry)
            check("the entry claims no file types", not any(l.startswith("MimeType") for l in lines), entry)
        if os.path.isfile(metainfo):
            valid = subprocess.run(["appstreamcli", "validate", "--no-net", metainfo], capture_output=True, text=True)
            check("the installed metainfo is valid", valid.returncode == 0, valid.stdout + valid.stderr)
            text = open(metainfo).read()
            check("the metainfo claims no media types", "<mediatype>" not in text, text)
            check("the metainfo still provides the binary", "<binary>corvelle-works-sql</binary>" in text, text)
    finally:
        shutil.rmtree(dest, ignore_errors=True)


def main():
    os.makedirs(TEMP, exist_ok=True)
    for i, (prefix, expected_exec) in enumerate(PREFIXES):
        install(prefix, expected_exec, everything=i == 0)
    # No entry can carry a line break: the install says so and writes no entry.
    dest = tempfile.mkdtemp(prefix="install-", dir=TEMP)
    try:
        run = subprocess.run(["cmake", "--install", BUILD, "--prefix", "/opt/line\nbreak"],
                             env=dict(os.environ, DESTDIR=dest), capture_output=True, text=True)
        entries = [f for _, _, files in os.walk(dest) for f in files if f.endswith(".desktop")]
        check("a prefix with a line break is refused, saying why, and no entry is written",
              run.returncode != 0 and "holds a line break, which a desktop entry cannot carry." in run.stderr
              and entries == [], run.stderr[-2000:])
    finally:
        shutil.rmtree(dest, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
