#!/usr/bin/env python3
"""The query tab strip in the real window once it scrolls: 40 tabs opened through the menu, then
pointer clicks at the centres of a tab, of its close button and of "New query tab". WebKit's
overlay scrollbar must not lie over them and take those clicks.

Usage: tabs_window_test.py <binary> <embedded-front-end-folder> <output-folder> <temp-folder>
"""
import os
import sys

from main_window_test import wait_until
from window_app import Checks, fresh_app, run_road

BINARY, FRONT_END, OUTPUT, TEMP = sys.argv[1:5]
check = Checks()
TABS = 40

STRIP = """
const strip = document.querySelector('[role="tablist"][aria-label="SQL queries"]');
if (!strip) return null;
const tabs = [...strip.querySelectorAll('[role="tab"]')];
return {
  count: tabs.length,
  active: tabs.findIndex((t) => t.getAttribute('aria-selected') === 'true'),
  scrolls: strip.scrollWidth > strip.clientWidth,
};
"""

# The centre of the element the CSS names inside the strip's n-th tab (or of the strip's own
# element when n is null), and what the page finds there.
CENTRE = """
const [n, css] = arguments;
const strip = document.querySelector('[role="tablist"][aria-label="SQL queries"]');
const scope = n === null ? strip : strip.querySelectorAll('.sql-desktop-query-tab')[n];
const el = scope && scope.querySelector(css);
if (!el) return null;
const r = el.getBoundingClientRect();
const x = Math.round(r.left + r.width / 2), y = Math.round(r.top + r.height / 2);
const hit = document.elementFromPoint(x, y);
return { x, y, hits: !!hit && (hit === el || el.contains(hit)), found: hit ? hit.outerHTML.slice(0, 80) : null };
"""


def strip(app):
    return app.sync(STRIP)


def pointer_click(app, x, y):
    """A mouse press and release at viewport point (x, y), through WebKit's own event handling."""
    app.driver.s("POST", "/actions", {"actions": [{
        "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
        "actions": [{"type": "pointerMove", "x": x, "y": y, "origin": "viewport", "duration": 0},
                    {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]}]})
    app.driver.s("DELETE", "/actions")


def main():
    os.makedirs(OUTPUT, exist_ok=True)
    app = fresh_app(BINARY, TEMP, "tabs-window-")

    def click_at(name, n, css, changed):
        point = wait_until(lambda: app.sync(CENTRE, n, css), limit=30)
        if not check(f"the centre of {name} is found", point, point):
            return
        check(f"the page finds {name} at its centre, not the strip's scrollbar", point["hits"], point)
        pointer_click(app, point["x"], point["y"])
        check(f"a pointer click at the centre of {name} takes effect", wait_until(lambda: changed(strip(app)), limit=15),
              strip(app))

    def steps():
        for _ in range(TABS):
            app.driver.run("const done = arguments[0]; window.__CVW_E2E__.menu('sql-new-query').then(done);")
        opened = wait_until(lambda: (lambda s: s if s and s["count"] == TABS else None)(strip(app)), limit=60)
        check(f"{TABS} tabs are open and the strip scrolls", opened and opened["scrolls"], strip(app))
        if not opened:
            return
        last = TABS - 1
        check("the newest tab is active", opened["active"] == last, opened)
        # The tab left of the active one is in view, as the active one was scrolled into it.
        click_at("a tab", last - 1, 'button[role="tab"]', lambda s: s and s["active"] == last - 1)
        click_at("a tab's close button", last - 1, 'button[aria-label^="Close"]', lambda s: s and s["count"] == TABS - 1)
        click_at('"New query tab"', None, 'button[aria-label="New query tab"]', lambda s: s and s["count"] == TABS)
        shot = os.path.join(OUTPUT, "tabs-window.png")
        check("a picture of the strip is saved", app.screenshot(shot), shot)

    return run_road(app, check, steps)


if __name__ == "__main__":
    sys.exit(main())
