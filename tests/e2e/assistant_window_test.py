#!/usr/bin/env python3
"""The assistant, usage analytics and feedback in the real window of the default build.

Usage: assistant_window_test.py <binary> <embedded-front-end-folder> <output-folder> <temp-folder>

Runs under Xvfb. The default build names no outside service: the Ask AI panel says so, no
analytics client is installed, and the feedback dialog says it cannot send. The page-to-image
renderer still captures the page inside WebKitGTK; the captured image is saved to the output.
"""
import base64
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

BINARY, FRONT_END, OUTPUT, TEMP = sys.argv[1:5]

passed = 0
failed = 0


def check(name, condition, detail=""):
    global passed, failed
    if condition:
        passed += 1
        print(f"ok - {name}")
    else:
        failed += 1
        print(f"FAILED - {name} {detail}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def call(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return json.loads(response.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"{method} {path}: {e.code} {e.read()[:500]!r}")

    def js(self, script, *args):
        return self.call("POST", f"/session/{self.session}/execute/sync", {"script": script, "args": list(args)})

    def run(self, script, *args):
        return self.call("POST", f"/session/{self.session}/execute/async", {"script": script, "args": list(args)})


def wait_until(condition, limit=30.0, step=0.2):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            value = condition()
        except Exception:
            value = None
        if value:
            return value
        time.sleep(step)
    return condition()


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
    os.makedirs(TEMP, exist_ok=True)
    work = tempfile.mkdtemp(prefix="assistant-window-", dir=TEMP)
    data_home = os.path.join(work, "data")
    os.makedirs(data_home)
    env = dict(os.environ, XDG_DATA_HOME=data_home, WEBKIT_DISABLE_DMABUF_RENDERER="1",
               WEBKIT_DISABLE_COMPOSITING_MODE="1", NO_AT_BRIDGE="1")
    port = free_port()
    driver_log = open(os.path.join(work, "webdriver.log"), "w")
    webdriver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env, stdout=driver_log,
                                 stderr=subprocess.STDOUT)
    driver = Driver(port)
    try:
        wait_until(lambda: (driver.call("GET", "/status", timeout=2) or {}).get("ready"), limit=20)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": BINARY, "args": ["--automation"]}}}}
        driver.session = driver.call("POST", "/session", caps, timeout=90)["sessionId"]
        driver.call("POST", f"/session/{driver.session}/timeouts", {"script": 30000})
        ready = wait_until(lambda: driver.js(
            "return !!document.querySelector('main[aria-label=\"Corvelle Works SQL workspace\"]')"))
        check("the workspace page is shown", bool(ready))

        driver.js(CLICK, "Ask AI")
        check("the Ask AI panel says the build has no assistant service",
              bool(wait_until(lambda: driver.js(HAS_TEXT, "No assistant service is configured for this build"))))
        check("no analytics client is installed in the default build",
              driver.js("return window.gtag === undefined && window.corvelleGoogleTagInitialized === undefined"))

        driver.run("const done = arguments[0]; window.__CVW_E2E__.menu('sql-feedback').then(done);")
        check("the menu's Send Feedback opens the dialog",
              bool(wait_until(lambda: driver.js(
                  "return !!document.querySelector('[role=dialog] .sql-desktop-feedback')"))))
        check("the dialog says the build has no feedback service",
              bool(wait_until(lambda: driver.js(HAS_TEXT, "This build has no feedback service"))))

        driver.js(CLICK, "Attach screenshot")
        outcome = wait_until(lambda: driver.js("""
const c = document.querySelector('canvas.sql-desktop-feedback-canvas');
if (document.body.innerText.includes("Couldn't capture the page screenshot")) return 'failed';
const shown = document.querySelector('.sql-desktop-feedback-shot:not([hidden])');
return shown && c && c.width > 0 && c.height > 0 ? 'captured' : null;
"""), limit=60)
        check("the page-to-image renderer captures the page in WebKitGTK", outcome == "captured", outcome)
        if outcome == "captured":
            url = driver.js("return document.querySelector('canvas.sql-desktop-feedback-canvas').toDataURL('image/png')")
            image = base64.b64decode(url.split(",", 1)[1])
            path = os.path.join(OUTPUT, "feedback-screenshot-webkit.png")
            with open(path, "wb") as f:
                f.write(image)
            size = png_size(image)
            check("the capture is a PNG of the page's size", size is not None and size[0] >= 1000 and size[1] >= 600, size)
            painted = driver.js("""
const c = document.querySelector('canvas.sql-desktop-feedback-canvas');
const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
const seen = new Set();
for (let i = 0; i < d.length && seen.size < 8; i += 4 * 997) seen.add(d[i] + ',' + d[i + 1] + ',' + d[i + 2]);
return seen.size;
""")
            check("the capture holds the drawn page, not a blank image", painted >= 3, painted)
        time.sleep(0.5)
        rect = driver.call("GET", f"/session/{driver.session}/window/rect")
        shot = os.path.join(OUTPUT, "assistant-window.png")
        geometry = f"{rect['width']}x{rect['height']}+{max(rect['x'], 0)}+{max(rect['y'], 0)}"
        subprocess.run(["import", "-window", "root", "-crop", geometry, "+repage", shot], env=env, check=False,
                       timeout=60)
        driver_log.flush()
        log = open(os.path.join(work, "webdriver.log")).read()
        refusals = [line for line in log.splitlines() if "CONSOLE SECURITY ERROR" in line]
        check("nothing was refused by the policy", refusals == [], refusals)
    except Exception as e:  # report, do not hide, a broken run
        check("the run completes", False, repr(e))
    finally:
        try:
            if driver.session:
                driver.call("DELETE", f"/session/{driver.session}", timeout=10)
        except Exception:
            pass
        webdriver.terminate()
        try:
            webdriver.wait(timeout=10)
        except subprocess.TimeoutExpired:
            webdriver.kill()
        driver_log.close()
    print(f"{passed} passed, {failed} failed")
    if failed:
        with open(os.path.join(work, "webdriver.log")) as f:
            print(f.read()[-4000:])
    return 1 if failed or passed == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
