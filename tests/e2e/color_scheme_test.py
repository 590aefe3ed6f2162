#!/usr/bin/env python3
"""The window follows the desktop's light/dark setting, as a settings portal on the session bus
states it: on a dark desktop the stored page's first frame (its scripts held back) is already
dark, and the page follows the setting when the user switches it while the program runs.

Usage: color_scheme_test.py <binary> <embedded-front-end-folder> <output-folder> <temp-folder>
                            <fake-settings-portal>
"""
import os
import subprocess
import sys
import time

from first_frame_test import OPEN_FRAME
from main_window_test import wait_until
from window_app import Checks, fresh_app, run_road

BINARY, FRONT_END, OUTPUT, TEMP, PORTAL = sys.argv[1:6]
check = Checks()

DARK, LIGHT = 1, 2  # the portal's color-scheme values

# The colours the frame's document shows, as [r, g, b] lists.
FRAME_COLOURS = """
const doc = document.getElementById('cvw-e2e-frame').contentDocument;
const rgb = (text) => (text.match(/[\\d.]+/g) || []).slice(0, 3).map(Number);
const style = (selector) => doc.querySelector(selector) && doc.defaultView.getComputedStyle(doc.querySelector(selector));
return {
  scheme: doc.documentElement.dataset.mantineColorScheme ?? null,
  page: rgb(style('.sql-desktop')?.backgroundColor ?? ''),
  body: rgb(style('body')?.backgroundColor ?? ''),
  heading: rgb(style('header.sql-desktop-header h1')?.color ?? ''),
  explorer: rgb(style('aside.sql-desktop-explorer')?.backgroundColor ?? ''),
  status: rgb(style('footer.sql-desktop-status')?.color ?? ''),
};
"""

PAGE_SCHEME = """
return { prefersDark: matchMedia('(prefers-color-scheme: dark)').matches,
         scheme: document.documentElement.dataset.mantineColorScheme ?? null,
         body: getComputedStyle(document.body).backgroundColor };
"""


def light(rgb):
    """Relative brightness 0..1 of an [r, g, b] colour (None when there is none)."""
    return (0.2126 * rgb[0] + 0.7152 * rgb[1] + 0.0722 * rgb[2]) / 255 if len(rgb) == 3 else None


def is_dark(rgb):
    return light(rgb) is not None and light(rgb) < 0.25


def is_bright(rgb):
    return light(rgb) is not None and light(rgb) > 0.7


class SessionBus:
    """A session bus of the road's own, so nothing of the machine's desktop leaks in."""

    def __init__(self):
        self.process = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
            stdout=subprocess.PIPE, text=True)
        self.address = self.process.stdout.readline().strip()

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=20)


class FakePortal:
    def __init__(self, bus, scheme):
        self.process = subprocess.Popen([PORTAL, str(scheme)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus.address))
        self.ready = self.process.stdout.readline().strip() == "ready"

    def switch(self, scheme):
        """Announces a new setting; True once the portal has sent it."""
        self.process.stdin.write(f"{scheme}\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().strip() == f"changed {scheme}"

    def stop(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()


def main():
    os.makedirs(OUTPUT, exist_ok=True)
    bus = SessionBus()
    portal = FakePortal(bus, DARK)
    app = fresh_app(BINARY, TEMP, "color-scheme-")
    app.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address

    def first_frame():
        app.driver.run(OPEN_FRAME, "/index.html")
        time.sleep(0.5)  # long enough for scripts to have changed the frame, had any run
        return app.sync(FRAME_COLOURS)

    def page_is(dark):
        return wait_until(lambda: (lambda p: p if p["prefersDark"] == dark and p["scheme"] == (
            "dark" if dark else "light") else None)(app.sync(PAGE_SCHEME)), limit=20)

    def steps():
        check("the stand-in portal owns its name on the road's session bus", bus.address and portal.ready,
              bus.address)
        check("on a dark desktop the page prefers dark and takes the dark scheme", page_is(True),
              app.sync(PAGE_SCHEME))

        frame = first_frame()
        check("the stored first frame still says light: no script chose a scheme", frame["scheme"] == "light", frame)
        check("on a dark desktop the first frame's page, body and explorer are dark",
              is_dark(frame["page"]) and is_dark(frame["body"]) and is_dark(frame["explorer"]), frame)
        check("on a dark desktop the first frame's heading and status text are light",
              is_bright(frame["heading"]) and (light(frame["status"]) or 0) > 0.5, frame)
        shot = os.path.join(OUTPUT, "e2e-first-frame-dark.png")
        check("a screenshot of the dark first frame is saved", app.screenshot(shot), shot)
        app.sync("document.getElementById('cvw-e2e-frame')?.remove();")

        check("the portal announces a switch to light", portal.switch(LIGHT))
        check("the running page follows the switch to light", page_is(False), app.sync(PAGE_SCHEME))
        frame = first_frame()
        check("the first frame is light again on a light desktop",
              is_bright(frame["page"]) and is_bright(frame["body"]) and is_dark(frame["heading"]), frame)
        app.sync("document.getElementById('cvw-e2e-frame')?.remove();")

        check("the portal announces a switch back to dark", portal.switch(DARK))
        check("the running page follows the switch back to dark", page_is(True), app.sync(PAGE_SCHEME))
        check("the page's own background is dark", is_dark([int(x) for x in app.sync(PAGE_SCHEME)["body"]
                                                               .strip("rgba()").split(",")[:3]]))

    try:
        return run_road(app, check, steps)
    finally:
        portal.stop()
        bus.stop()


if __name__ == "__main__":
    sys.exit(main())
