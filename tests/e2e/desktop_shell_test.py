#!/usr/bin/env python3
"""The Linux desktop around the page, in the real window: context menus without navigation or
reload, reload keys that do nothing, the window's icons, and the timers of a minimized window.

Usage: desktop_shell_test.py <binary> <embedded-front-end-folder> <output-folder> <temp-folder>
"""
import os
import sys
import time

from main_window_test import settle, wait_until
from restore_window_test import EDITOR
from window_app import Checks, fresh_app, keys, run_road

BINARY, FRONT_END, OUTPUT, TEMP = sys.argv[1:5]
check = Checks()

NAVIGATION = {"GoBack", "GoForward", "Stop", "Reload", "OpenLink", "OpenLinkInNewWindow", "OpenFrameInNewWindow"}
EDITING = {"Cut", "Copy", "Paste", "PasteAsPlainText", "Delete", "SelectAll", "SpellingGuess", "NoGuessesFound",
           "IgnoreSpelling", "LearnSpelling", "IgnoreGrammar"}
F5, CONTROL = "\ue035", "\ue009"


def hook(app, name):
    return app.driver.run(f"const done = arguments[0]; window.__CVW_E2E__.{name}().then(done);")


def right_click(app, css):
    """A right button press and release in the middle of the element, handed to GTK as the
    display would (the driver's own pointer input never reaches WebKit's context menu)."""
    x, y = app.sync(f"const r = document.querySelector('{css}').getBoundingClientRect();"
                    " return [Math.round(r.left + r.width / 2), Math.round(r.top + Math.min(r.height / 2, 20))];")
    app.driver.run("const [x, y, done] = arguments; window.__CVW_E2E__.rightClick(x, y).then(done);", x, y)
    # WebKit asks the page first, then builds the menu in the UI process.
    seen = wait_until(lambda: (lambda s: s if s["shown"] or s["removed"] else None)(hook(app, "contextMenu")), limit=5)
    return seen or {"shown": False, "offered": [], "removed": []}


def main():
    os.makedirs(OUTPUT, exist_ok=True)
    app = fresh_app(BINARY, TEMP, "desktop-shell-")

    def steps():
        info = app.window_info()
        check("the window carries the application icon from 16 to 256 px",
              info.get("icons") == [16, 24, 32, 48, 64, 128, 256], info.get("icons"))

        # Right-click where nothing is editable: WebKit's menu would be navigation only, so none shows.
        seen = right_click(app, "header")
        check("a right-click on the page shows no menu", seen["shown"] is False, seen)
        check("the page's menu lost its navigation and reload items", "Reload" in seen["removed"], seen)
        check("nothing navigates in what was offered", not NAVIGATION & set(seen["offered"]), seen)

        app.driver.run("const [id, done] = arguments; window.__CVW_E2E__.menu(id).then(done);", "sql-new-query")
        check("a query tab opens an editor", wait_until(lambda: app.sync(f"return !!document.querySelector('{EDITOR}')"),
                                                       limit=20))
        seen = right_click(app, EDITOR)
        check("a right-click on the editor offers Paste", seen["shown"] and "Paste" in seen["offered"], seen)
        check("the editor's menu is editing only", set(seen["offered"]) <= EDITING, seen)
        check("the editor's menu has no navigation", not NAVIGATION & set(seen["offered"]), seen)
        app.sync(f"const e = document.querySelector('{EDITOR}'); e.focus();"
                 " const r = document.createRange(); r.selectNodeContents(e);"
                 " const s = getSelection(); s.removeAllRanges(); s.addRange(r);")
        keys(app, ["x"])  # the editor's own text, to select and copy
        app.sync(f"const e = document.querySelector('{EDITOR}'); const r = document.createRange();"
                 " r.selectNodeContents(e); const s = getSelection(); s.removeAllRanges(); s.addRange(r);")
        seen = right_click(app, EDITOR)
        check("with text selected the editor offers Copy and Paste",
              seen["shown"] and {"Copy", "Paste"} <= set(seen["offered"]), seen)

        # Reload keys: the page keeps its state.
        app.sync("window.__cvwNotReloaded = true; window.__keys = [];"
                 " addEventListener('keydown', (e) => window.__keys.push((e.ctrlKey ? 'Ctrl+' : '') + e.key), true);")
        for name, stroke in [("F5", [F5]), ("Ctrl+R", [CONTROL, "r"]), ("Ctrl+Shift+R", [CONTROL, "\ue008", "R"])]:
            keys(app, stroke)
            time.sleep(1.5)
            still = wait_until(lambda: app.sync("return document.readyState === 'complete' && window.__cvwNotReloaded === true"),
                               limit=3)
            check(f"{name} does not reload the page", still is True, still)
        pressed = settle(lambda: app.sync("return window.__keys"), lambda p: {"F5", "Ctrl+r"} <= set(p or []))
        check("the keys reached the page", {"F5", "Ctrl+r"} <= set(pressed or []), pressed)

        # A minimized window's timers keep their pace.
        app.sync("window.__ticks = 0; window.__ticker = setInterval(() => { window.__ticks += 1; }, 100);")
        hook(app, "minimize")
        hidden = wait_until(lambda: app.sync("return document.visibilityState === 'hidden'"), limit=15)
        check("the minimized window's page is hidden", hidden, app.sync("return document.visibilityState"))
        time.sleep(1)  # throttling, when on, starts a little after the page is hidden
        start, began = app.sync("return window.__ticks"), time.monotonic()
        time.sleep(5)
        ticks, seconds = app.sync("return window.__ticks") - start, time.monotonic() - began
        # Throttled timers fire once a second; a busy machine may delay some of the ten.
        check("a 100 ms timer of the minimized window fires about ten times a second",
              ticks >= 3 * seconds, f"{ticks} times in {seconds:.1f} s")
        hook(app, "restore")
        visible = wait_until(lambda: app.sync("return document.visibilityState === 'visible'"), limit=15)
        check("the restored window's page is visible again", visible, app.sync("return document.visibilityState"))
        app.sync("clearInterval(window.__ticker);")

    return run_road(app, check, steps)


if __name__ == "__main__":
    sys.exit(main())
