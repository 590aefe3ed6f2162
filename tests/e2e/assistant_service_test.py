#!/usr/bin/env python3
"""The assistant in the real window of the test build whose page reaches a local stand-in for the
hosted chat service: a real SQLite database opened through the dialog, a question asked in the Ask
AI panel, the drafted query reviewed and applied into a tab of the editor.

Usage: assistant_service_test.py <binary> <embedded-front-end-folder> <output-folder> <temp-folder>

The binary's page was built to reach http://127.0.0.1:47851, so the stand-in listens there.
"""
import json
import os
import sqlite3
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from main_window_test import wait_until
from window_app import App, Checks, button, make_work, press, run_road

BINARY, FRONT_END, OUTPUT, TEMP = sys.argv[1:5]
SERVICE = ("127.0.0.1", 47851)
DRAFT = "SELECT status, count(*) AS orders FROM orders GROUP BY status ORDER BY status"
ANSWER = "I drafted a count per status in a new tab. It has not run."
check = Checks()


class ChatService(BaseHTTPRequestHandler):
    """Answers the Agent mode's Responses API calls from a script, and CORS as a hosted service
    would: the page's origin, its JSON header, POST only."""
    answers = []
    requests = []

    def log_message(self, *args):
        pass

    def cors(self):
        self.send_header("Access-Control-Allow-Origin", self.headers.get("Origin") or "*")
        self.send_header("Access-Control-Allow-Methods", "POST")
        self.send_header("Access-Control-Allow-Headers", "content-type")
        self.send_header("Vary", "Origin")

    def do_OPTIONS(self):
        self.send_response(204)
        self.cors()
        self.end_headers()

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        try:
            parsed = json.loads(body)
        except ValueError:
            parsed = None
        ChatService.requests.append({"path": self.path, "headers": dict(self.headers), "json": parsed})
        answer = ChatService.answers.pop(0) if self.path == "/v1/responses" and ChatService.answers else None
        data = json.dumps(answer or {"message": "no scripted answer"}).encode()
        self.send_response(200 if answer else 500)
        self.cors()
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


def tool_call(name, args, call_id):
    return {"id": f"resp_{call_id}", "status": "completed",
            "output": [{"type": "function_call", "call_id": call_id, "name": name, "arguments": json.dumps(args)}]}


def final(content):
    return {"id": "resp_final", "status": "completed", "model": "test-model",
            "output_text": json.dumps({"type": "final", "content": content, "functionName": "none",
                                       "args": {"domain": "", "query": ""}, "toolSuggestions": []})}


# Types into a text area as a user does: its own value setter, then the input event.
TYPE = """
const [label, text] = arguments;
const box = document.querySelector(`textarea[aria-label="${label}"]`);
if (!box) return false;
box.focus();
Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(box, text);
box.dispatchEvent(new Event('input', { bubbles: true }));
return true;
"""
HAS_TEXT = "return document.body.innerText.includes(arguments[0]);"
SELECTED_TAB = "const t = document.querySelector('[role=tab][aria-selected=true]'); return t ? t.textContent.trim() : null;"
# A fetch to any other address is stopped by the page's policy, not merely refused by the network.
OTHER_ADDRESS = """
const done = arguments[arguments.length - 1];
let blocked = null;
document.addEventListener('securitypolicyviolation', (e) => { blocked = e.violatedDirective; }, { once: true });
fetch('http://127.0.0.1:47852/ai/chat/stream', { method: 'POST' })
  .catch(() => null)
  .then(() => setTimeout(() => done(blocked), 100));
"""
EDITOR_TEXT = "const e = document.querySelector('.cm-content'); return e ? e.innerText : null;"


def main():
    os.makedirs(OUTPUT, exist_ok=True)
    work = make_work(TEMP, "assistant-service-")
    data_home = os.path.join(work, "data")
    os.makedirs(data_home)
    database = os.path.join(work, "shop.sqlite")
    with sqlite3.connect(database) as db:
        db.execute("CREATE TABLE orders(id INTEGER PRIMARY KEY, status TEXT NOT NULL, total REAL)")
        db.executemany("INSERT INTO orders(status, total) VALUES (?, ?)",
                       [("open", 10.5), ("paid", 20.0), ("paid", 7.25)])
    queue = os.path.join(work, "dialogs")
    with open(queue, "w") as f:
        f.write(f"{database}\n")

    ChatService.answers = [tool_call("create_sql_query", {"query": DRAFT}, "c1"), final(ANSWER)]
    service = ThreadingHTTPServer(SERVICE, ChatService)
    threading.Thread(target=service.serve_forever, daemon=True).start()

    app = App(BINARY, work, "assistant-service", data_home, queue)
    def steps():
        opened = wait_until(lambda: press(app, button("Open SQLite database")), limit=60)
        check("the start screen opens a database through the dialog", bool(opened))
        check("the database is open in the explorer",
              bool(wait_until(lambda: app.sync(HAS_TEXT, "shop.sqlite") and app.sync(HAS_TEXT, "orders"), limit=60)))

        check("the Ask AI panel opens",
              bool(wait_until(lambda: press(app, "//button[normalize-space(.)='Ask AI']"), limit=30))
              and bool(wait_until(lambda: app.sync("return !!document.querySelector('textarea[aria-label=\"Message\"]')"),
                                  limit=30)))
        typed = wait_until(lambda: app.sync(TYPE, "Message", "Count the orders per status"), limit=30)
        sent = typed and wait_until(lambda: press(app, "//button[@aria-label='Send message']"), limit=30)
        check("the question is sent", bool(sent))

        review = wait_until(lambda: app.sync("return !!document.querySelector('[aria-label=\"Review proposed changes\"]')"),
                            limit=60)
        check("the drafted query waits for review", bool(review),
              json.dumps([r["path"] for r in ChatService.requests]))
        check("nothing is drafted into the editor before approval", app.sync(HAS_TEXT, "AI draft") is False)
        applied = review and wait_until(lambda: press(app, button("Apply change")), limit=30)
        check("the change is applied", bool(applied))
        check("the assistant's answer is shown", bool(wait_until(lambda: app.sync(HAS_TEXT, ANSWER), limit=60)))
        check("the draft is the selected tab", wait_until(lambda: app.sync(SELECTED_TAB) == "AI draft", limit=30),
              app.sync(SELECTED_TAB))
        shown = wait_until(lambda: (app.sync(EDITOR_TEXT) or "").strip() == DRAFT, limit=30)
        check("the editor holds the drafted query", bool(shown), app.sync(EDITOR_TEXT))
        check("the page says the draft has not run", bool(wait_until(
            lambda: app.sync(HAS_TEXT, "Editor changed, not executed. Undo does not roll back database operations."),
            limit=30)))
        shot = os.path.join(OUTPUT, "assistant-drafted-query-window.png")
        check("a picture of the conversation with the drafted query is saved", app.screenshot(shot), shot)

        chats = [r for r in ChatService.requests if r["path"] == "/v1/responses"]
        check("the service was asked twice: the question, then the tool's outcome", len(chats) == 2,
              [r["path"] for r in ChatService.requests])
        if len(chats) == 2:
            first, second = chats
            headers = {k.lower(): v for k, v in first["headers"].items()}
            check("no credential is sent to the service", "authorization" not in headers and "cookie" not in headers,
                  sorted(headers))
            check("the question carries the database's schema",
                  "orders" in json.dumps(first["json"]), json.dumps(first["json"])[:400])
            output = json.loads(second["json"]["input"][0]["output"])
            check("the tool's outcome tells the service the query was drafted", output.get("drafted") is True, output)

        blocked = app.driver.run(OTHER_ADDRESS)
        check("the page's policy allows the configured service and no other address",
              (blocked or "").startswith("connect-src"), blocked)

    def cleanup():
        service.shutdown()
        service.server_close()

    return run_road(app, check, steps, cleanup)


if __name__ == "__main__":
    sys.exit(main())
