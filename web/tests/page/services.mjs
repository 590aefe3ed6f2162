// Local stand-ins for the page's outside services (chat, feedback, analytics collector) on
// 127.0.0.1, and a build of the page whose settings point at them.
import { createServer } from "node:http";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve, sep } from "node:path";

const webDir = resolve(new URL("../..", import.meta.url).pathname);

export async function startServices() {
  const requests = [];
  const state = {
    // (body, res) => void for "/ai/chat/stream"; a list of answers for "/v1/responses".
    stream: null,
    responses: [],
    feedback: () => ({ status: 200, body: { received: true } }),
  };
  const server = createServer((req, res) => {
    // Answer CORS as a hosted service would: the page's origin, its JSON header, POST only.
    res.setHeader("Access-Control-Allow-Origin", req.headers.origin ?? "*");
    res.setHeader("Access-Control-Allow-Methods", "POST");
    res.setHeader("Access-Control-Allow-Headers", "content-type");
    res.setHeader("Vary", "Origin");
    if (req.method === "OPTIONS") {
      res.writeHead(204).end();
      return;
    }
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const url = new URL(req.url ?? "/", "http://x");
      const raw = Buffer.concat(chunks);
      const entry = { method: req.method, path: url.pathname, query: url.searchParams, headers: req.headers, raw };
      try {
        entry.json = JSON.parse(raw.toString("utf8"));
      } catch {
        entry.json = undefined;
      }
      requests.push(entry);
      if (url.pathname === "/ai/chat/stream" && state.stream) {
        res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-store" });
        state.stream(entry, res);
      } else if (url.pathname === "/v1/responses") {
        const next = state.responses.shift();
        const answer = typeof next === "function" ? next(entry) : next;
        if (!answer) {
          res.writeHead(500, { "content-type": "application/json" }).end('{"message":"no scripted answer"}');
          return;
        }
        // { http, body } scripts a failing answer; anything else is a response object.
        const failing = typeof answer.http === "number";
        res.writeHead(failing ? answer.http : 200, { "content-type": "application/json" }).end(JSON.stringify(failing ? answer.body : answer));
      } else if (url.pathname === "/corvelleworks/feedback") {
        const answer = state.feedback(entry);
        res.writeHead(answer.status, { "content-type": "application/json" }).end(JSON.stringify(answer.body));
      } else if (url.pathname === "/g/collect") {
        res.writeHead(204).end();
      } else {
        res.writeHead(404).end();
      }
    });
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return { server, origin, requests, state, close: () => server.close() };
}

// The page built with its settings pointing at the local services.
export function buildWithSettings(serviceOrigin) {
  const out = mkdtempSync(join(tmpdir(), "cvw-web-settings-"));
  execFileSync("npx", ["vite", "build", "--logLevel", "error"], {
    cwd: webDir,
    stdio: ["ignore", "ignore", "inherit"],
    env: {
      ...process.env,
      CVW_WEB_OUT_DIR: out,
      VITE_CVW_API_BASE_URL: serviceOrigin,
      VITE_CVW_ANALYTICS_MEASUREMENT_ID: "G-TEST123",
      VITE_CVW_ANALYTICS_ENDPOINT: `${serviceOrigin}/g/collect`,
      VITE_CVW_ANALYTICS_PAGE_LOCATION: "https://desktop.example.test/sql/",
    },
  });
  return { dir: out, remove: () => rmSync(out, { recursive: true, force: true }) };
}

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".json": "application/json" };

// Serves a built page with the shell's policy: connect-src is the page itself plus `connect`.
export async function servePage(dir, connect = "") {
  const csp =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; " +
    `connect-src 'self'${connect ? ` ${connect}` : ""}; object-src 'none'; base-uri 'self'`;
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    let file = normalize(join(dir, path));
    if (!file.startsWith(dir + sep) || !existsSync(file) || statSync(file).isDirectory()) file = join(dir, "index.html");
    res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream", "content-security-policy": csp });
    res.end(readFileSync(file));
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  return server;
}

// Added after the shared fake bridge: the assistant's read-only runs and their cancel.
export function addReadonlyRuns() {
  const bridge = window.__CVW_NATIVE__;
  const invoke = bridge.invoke.bind(bridge);
  bridge.invoke = async (name, args) => {
    if (name === "sql_readonly") {
      window.__fake.calls.push([name, args]);
      return {
        sets: [{ sql: args.sql, columns: ["total"], rows: [[{ kind: "integer", value: "42" }]], truncated: false, truncatedCells: false, affected: 0, readonly: true }],
        elapsedMs: 2,
        autocommit: true,
        revision: 0,
      };
    }
    if (name === "sql_cancel") {
      window.__fake.calls.push([name, args]);
      return null;
    }
    return invoke(name, args);
  };
}

export const sse = (value) => `data: ${typeof value === "string" ? value : JSON.stringify(value)}\n\n`;
