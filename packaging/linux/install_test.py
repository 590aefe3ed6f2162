#!/usr/bin/env python3
"""`cmake --install` into a DESTDIR lays out the executable, the desktop entry, the metainfo and
the icons under the prefix, and the installed files are the valid ones.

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


def main():
    os.makedirs(TEMP, exist_ok=True)
    dest = tempfile.mkdtemp(prefix="install-", dir=TEMP)
    try:
        run = subprocess.run(["cmake", "--install", BUILD, "--prefix", "/opt/cvw"], env=dict(os.environ, DESTDIR=dest),
                             capture_output=True, text=True)
        check("cmake --install succeeds", run.returncode == 0, run.stdout + run.stderr)
        root = os.path.join(dest, "opt/cvw")
        exe = os.path.join(root, "bin/corvelle-works-sql")
        check("the executable is in bin", os.path.isfile(exe) and os.access(exe, os.X_OK), exe)
        desktop = os.path.join(root, f"share/applications/{APP}.desktop")
        metainfo = os.path.join(root, f"share/metainfo/{APP}.metainfo.xml")
        check("the desktop entry is in share/applications", os.path.isfile(desktop), desktop)
        check("the metainfo is in share/metainfo", os.path.isfile(metainfo), metainfo)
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
            check("the entry starts the installed executable and names the installed icon",
                  "\nExec=corvelle-works-sql" in entry and f"\nIcon={APP}\n" in entry, entry)
        if os.path.isfile(metainfo):
            valid = subprocess.run(["appstreamcli", "validate", "--no-net", metainfo], capture_output=True, text=True)
            check("the installed metainfo is valid", valid.returncode == 0, valid.stdout + valid.stderr)
    finally:
        shutil.rmtree(dest, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
