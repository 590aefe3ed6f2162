#!/usr/bin/env python3
"""The pages as the real window's web view gets them from the embedded front end: the workspace
page's first frame with its scripts held back (a sandboxed frame that runs no script) shows the
laid-out page with its start panel, and "/404" and "/404/" show the not-found page.

Usage: first_frame_test.py <binary> <embedded-front-end-folder> <output-folder> <temp-folder>
"""
import os
import sys
import time

from main_window_test import settle, wait_until
from window_app import Checks, fresh_app, run_road

BINARY, FRONT_END, OUTPUT, TEMP = sys.argv[1:5]
check = Checks()

# A frame over the whole window that loads `path` and may run no script of its own.
OPEN_FRAME = """
const [path, done] = arguments;
document.getElementById('cvw-e2e-frame')?.remove();
const frame = document.createElement('iframe');
frame.id = 'cvw-e2e-frame';
frame.setAttribute('sandbox', 'allow-same-origin');
frame.style.cssText = 'position:fixed;inset:0;width:100vw;height:100vh;border:0;z-index:2147483647;background:#fff';
frame.addEventListener('load', () => done(true), { once: true });
frame.src = path;
document.body.appendChild(frame);
"""

FRAME_PAGE = """
const doc = document.getElementById('cvw-e2e-frame').contentDocument;
const box = (selector) => {
  const el = doc.querySelector(selector);
  if (!el) return null;
  const r = el.getBoundingClientRect();
  return { x: r.x, y: r.y, width: r.width, height: r.height };
};
const heading = [...doc.querySelectorAll('h2')].find((h) => h.textContent === 'Local files. Remote databases.');
const hr = heading ? heading.getBoundingClientRect() : null;
return {
  title: doc.title,
  height: doc.documentElement.clientHeight,
  header: box('header.sql-desktop-header'),
  explorer: box('aside.sql-desktop-explorer'),
  welcome: box('.sql-desktop-welcome'),
  heading: hr ? { x: hr.x, y: hr.y, width: hr.width, height: hr.height } : null,
  status: box('footer.sql-desktop-status'),
  statusText: doc.querySelector('footer.sql-desktop-status')?.textContent ?? '',
  cards: doc.querySelectorAll('.sql-desktop-start-card').length,
  h1: doc.querySelector('h1')?.textContent ?? '',
  h2: doc.querySelector('h2')?.textContent ?? '',
};
"""


def shown(box):
    return bool(box) and box["width"] > 0 and box["height"] > 0


def main():
    os.makedirs(OUTPUT, exist_ok=True)
    app = fresh_app(BINARY, TEMP, "first-frame-")

    def steps():
        check("the workspace page loads into a frame that runs no script",
              app.driver.run(OPEN_FRAME, "/index.html") is True)
        time.sleep(1.0)  # long enough for scripts to have changed the page, had any run
        page = settle(lambda: app.sync(FRAME_PAGE),
                      lambda p: shown(p["header"]) and shown(p["heading"]) and shown(p["status"]) and p["cards"] == 3)
        check("its title is the workspace page's", page["title"] == "Corvelle Works SQL", page["title"])
        check("the header is laid out at the top", shown(page["header"]) and page["header"]["y"] < 5, page["header"])
        check("the empty explorer is laid out on the left",
              shown(page["explorer"]) and page["explorer"]["x"] < 5 and page["explorer"]["width"] < 400, page["explorer"])
        check("the start panel shows its heading and its three cards",
              shown(page["welcome"]) and shown(page["heading"]) and page["cards"] == 3, page)
        check("the start panel lies right of the explorer",
              shown(page["heading"]) and page["heading"]["x"] >= page["explorer"]["x"] + page["explorer"]["width"], page)
        check("the status bar sits at the bottom",
              shown(page["status"]) and abs(page["status"]["y"] + page["status"]["height"] - page["height"]) < 3,
              page["status"])
        check("the status bar reads Restoring workspace...: no script ran",
              page["statusText"].startswith("Restoring workspace..."), page["statusText"])
        shot = os.path.join(OUTPUT, "e2e-first-frame.png")
        check("a screenshot of the first frame is saved", app.screenshot(shot), shot)

        for path in ["/404", "/404/", "/404.html", "/404/index.html"]:
            check(f"{path} loads", app.driver.run(OPEN_FRAME, path) is True)
            page = settle(lambda: app.sync(FRAME_PAGE), lambda p: p["title"] and p["h1"] and p["h2"], limit=10) or {}
            check(f"{path} shows the not-found page",
                  page.get("title") == "404: This page could not be found" and page.get("h1") == "404"
                  and page.get("h2") == "This page could not be found.", page)
        app.sync("document.getElementById('cvw-e2e-frame')?.remove();")

    return run_road(app, check, steps)


if __name__ == "__main__":
    sys.exit(main())
