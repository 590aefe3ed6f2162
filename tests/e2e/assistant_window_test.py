#!/usr/bin/env python3
"""The assistant, usage analytics and feedback in the real window of the default build.

Usage: assistant_window_test.py <binary> <embedded-front-end-folder> <output-folder> <temp-folder>

Runs under Xvfb. The default build names no outside service: the Ask AI panel says so, no
analytics client is installed, and the feedback dialog says it cannot send. The page-to-image
renderer still captures the page inside WebKitGTK; the captured image is saved to the output.
"""
import base64
import os
import struct
import sys
import time

from main_window_test import settle, wait_until
from window_app import Checks, fresh_app

BINARY, FRONT_END, OUTPUT, TEMP = sys.argv[1:5]
check = Checks()

CLICK = """
const [text] = arguments;
const button = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === text);
if (!button) return false;
button.click();
return true;
"""

HAS_TEXT = "return document.body.innerText.includes(arguments[0]);"


def png_size(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    return struct.unpack(">II", data[16:24])


def main():
    os.makedirs(OUTPUT, exist_ok=True)
    app = fresh_app(BINARY, TEMP, "assistant-window-", "assistant")
    try:
        problem = app.start()
        if not check("the application starts with its page", problem is None, problem):
            return check.summary()
        ready = wait_until(lambda: app.sync(
            "return !!document.querySelector('main[aria-label=\"Corvelle Works SQL workspace\"]')"))
        check("the workspace page is shown", bool(ready))

        app.sync(CLICK, "Ask AI")
        check("the Ask AI panel says the build has no assistant service",
              bool(wait_until(lambda: app.sync(HAS_TEXT, "No assistant service is configured for this build"))))
        check("no analytics client is installed in the default build",
              app.sync("return window.gtag === undefined && window.corvelleGoogleTagInitialized === undefined"))

        app.driver.run("const done = arguments[0]; window.__CVW_E2E__.menu('sql-feedback').then(done);")
        check("the menu's Send Feedback opens the dialog",
              bool(wait_until(lambda: app.sync(
                  "return !!document.querySelector('[role=dialog] .sql-desktop-feedback')"))))
        check("the dialog says the build has no feedback service",
              bool(wait_until(lambda: app.sync(HAS_TEXT, "This build has no feedback service"))))

        app.sync(CLICK, "Attach screenshot")
        outcome = wait_until(lambda: app.sync("""
const c = document.querySelector('canvas.sql-desktop-feedback-canvas');
if (document.body.innerText.includes("Couldn't capture the page screenshot")) return 'failed';
const shown = document.querySelector('.sql-desktop-feedback-shot:not([hidden])');
return shown && c && c.width > 0 && c.height > 0 ? 'captured' : null;
"""), limit=60)
        check("the page-to-image renderer captures the page in WebKitGTK", outcome == "captured", outcome)
        if outcome == "captured":
            url = app.sync("return document.querySelector('canvas.sql-desktop-feedback-canvas').toDataURL('image/png')")
            image = base64.b64decode(url.split(",", 1)[1])
            path = os.path.join(OUTPUT, "feedback-screenshot-webkit.png")
            with open(path, "wb") as f:
                f.write(image)
            size = png_size(image)
            check("the capture is a PNG of the page's size", size is not None and size[0] >= 1000 and size[1] >= 600, size)
            painted = settle(lambda: app.sync("""
const c = document.querySelector('canvas.sql-desktop-feedback-canvas');
const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
const seen = new Set();
for (let i = 0; i < d.length && seen.size < 8; i += 4 * 997) seen.add(d[i] + ',' + d[i + 1] + ',' + d[i + 2]);
return seen.size;
"""), lambda n: n >= 3)
            check("the capture holds the drawn page, not a blank image", painted >= 3, painted)
        time.sleep(0.5)  # let the page paint before the X server's picture is taken
        app.screenshot(os.path.join(OUTPUT, "assistant-window.png"))
        app.log.flush()
        refusals = [line for line in app.log_tail(10**7).splitlines() if "CONSOLE SECURITY ERROR" in line]
        check("nothing was refused by the policy", refusals == [], refusals)
    except Exception as e:  # report, do not hide, a broken run
        check("the run completes", False, repr(e))
    finally:
        app.stop()
    if check.failed:
        print(app.log_tail())
    return check.summary()


if __name__ == "__main__":
    sys.exit(main())
