// The assistant, usage analytics and feedback against local fake services, in a build whose
// settings point at them, served on the shell's test host inside a fake native shell.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { eventually, launch, outputDir, seedWorkspace, serveDist, watchPage } from "./harness.mjs";
import { installFakeBridge } from "./fake-bridge.mjs";
import { addReadonlyRuns, buildWithSettings, servePage, sse, startServices } from "./services.mjs";

const db = { id: "db1", name: "shop.sqlite", path: "/data/shop.sqlite", kind: "sqlite", writable: false, mcpSchema: false, mcpRows: false, session: "s", revision: 0 };
const record = { tabs: [{ id: "t1", title: "Orders", source: "db1", query: "select * from orders" }], activeTab: "t1", sources: ["db1"], history: [] };
const schema = [{ name: "orders", kind: "table", ddl: "CREATE TABLE orders(id INTEGER, total REAL)", columns: [], indexes: [], foreignKeys: [] }];

let services;
let build;
let configured;
let plain;

before(async () => {
  mkdirSync(outputDir, { recursive: true });
  services = await startServices();
  build = buildWithSettings(services.origin);
  configured = await servePage(build.dir, `${services.origin}/`);
  plain = await serveDist();
});
after(() => {
  services.close();
  configured.close();
  plain.close();
  build.remove();
});

// The shell serves the page under its own scheme; its stand-in host here is cvw.localhost.
async function openPage({ server = configured, host = "cvw.localhost", shell = true, storage = {} } = {}) {
  const browser = await launch();
  const { page } = browser;
  const problems = await watchPage(page);
  const outside = [];
  page.on("request", (r) => {
    const url = new URL(r.url());
    if (url.port !== String(server.address().port)) outside.push(r.url());
  });
  await seedWorkspace(page, record, storage);
  if (shell) {
    await page.addInitScript(installFakeBridge, { sources: [db], schema });
    await page.addInitScript(addReadonlyRuns);
  }
  await page.goto(`http://${host}:${server.address().port}/`);
  await page.getByRole("main", { name: "Corvelle Works SQL workspace" }).waitFor();
  return { page, problems, outside, close: browser.close };
}

async function openAssistant(page) {
  await page.getByRole("button", { name: "Ask AI", exact: true }).click();
  await page.getByRole("textbox", { name: "Message" }).waitFor();
}

async function chooseMode(page, from, to) {
  await page.getByRole("button", { name: from, exact: true }).click();
  await page.getByText("Chat Mode").waitFor();
  await page.locator(".mantine-SegmentedControl-root").getByText(to, { exact: true }).click();
  await page.keyboard.press("Escape");
}

async function ask(page, text) {
  const box = page.getByRole("textbox", { name: "Message" });
  await box.fill(text);
  await box.press("Enter");
}

const chatRequests = () => services.requests.filter((r) => r.path === "/ai/chat/stream" || r.path === "/v1/responses");
const final = (content, id = "resp_final") => ({
  id,
  model: "gpt-6-luna",
  status: "completed",
  output_text: JSON.stringify({ type: "final", content, functionName: "none", args: { domain: "", query: "" }, toolSuggestions: [] }),
});
const callOf = (name, args, id) => ({ id: `resp_${id}`, status: "completed", output: [{ type: "function_call", call_id: id, name, arguments: JSON.stringify(args) }] });

describe("assistant", () => {
  it("answers in Ask mode from the event stream, rendered without raw HTML, with no credential sent", async () => {
    services.requests.length = 0;
    services.state.stream = (_entry, res) => {
      res.write(sse({ type: "response.output_text.delta", delta: "Use **COUNT**:\n\n```sql\nselect count(*) from orders;\n```\n" }));
      res.write(sse({ type: "response.output_text.delta", delta: "<img src=x onerror=alert(1)>done" }));
      res.end(sse({ type: "response.completed", response: { id: "r1", model: "gpt-6-luna", status: "completed" } }));
    };
    const { page, problems, close } = await openPage();
    try {
      await openAssistant(page);
      await chooseMode(page, "Agent + review", "Ask");
      await ask(page, "How many orders?");
      await page.locator(".sql-desktop-chat-markdown strong", { hasText: "COUNT" }).waitFor();
      // The whole answer is drawn before its raw HTML is looked for.
      await page.locator(".sql-desktop-chat-markdown", { hasText: "done" }).waitFor();
      assert.equal(await page.locator(".sql-desktop-chat-markdown img").count(), 0);
      const [request] = chatRequests();
      assert.equal(request.path, "/ai/chat/stream");
      assert.equal(request.headers.authorization, undefined);
      assert.deepEqual(request.json.messages, [{ role: "user", content: "How many orders?" }]);
      assert.match(request.json.systemPrompt, /You are the Corvelle Works SQL desktop assistant\./);
      assert.match(request.json.systemPrompt, /Database schema:\n\[\{"name":"orders"/);
      assert.match(request.json.systemPrompt, /Some current page context was excluded by the user\./);
      // Saved 600 ms after the change, under the database's key.
      await page.waitForFunction(() => (localStorage.getItem("corvelleworks.sql.chat.v1:db1") ?? "").includes("How many orders?"));
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  it("drafts a query into a tab after approval, then undoes it", async () => {
    services.requests.length = 0;
    services.state.responses = [
      callOf("create_sql_query", { query: "select status, count(*) from orders group by status" }, "c1"),
      final("I drafted a grouped count in a new tab. It has not run."),
    ];
    const { page, problems, close } = await openPage();
    try {
      await openAssistant(page);
      await ask(page, "Draft a count per status");
      await page.getByRole("region", { name: "Review proposed changes" }).waitFor();
      assert.equal(await page.getByRole("tab", { name: "AI draft" }).count(), 0);
      await page.getByRole("button", { name: "Apply change" }).click();
      await page.getByText("I drafted a grouped count in a new tab. It has not run.").waitFor();
      await page.getByRole("tab", { name: "AI draft", selected: true }).waitFor();
      await page.getByText("Editor changed, not executed. Undo does not roll back database operations.").waitFor();
      await page.screenshot({ path: join(outputDir, "assistant-drafted-query.png") });
      const [first, second] = chatRequests();
      assert.equal(first.path, "/v1/responses");
      assert.equal(first.headers.authorization, undefined);
      assert.deepEqual(first.json.tools.map((t) => t.name), ["create_sql_query", "update_sql_query", "inspect_sql_schema", "explain_sql_query", "run_sql_readonly"]);
      assert.equal(second.json.previous_response_id, "resp_c1");
      assert.equal(JSON.parse(second.json.input[0].output).drafted, true);
      const calls = await page.evaluate(() => window.__fake.calls.map((c) => c[0]));
      assert.equal(calls.includes("sql_execute") || calls.includes("sql_readonly"), false);

      await page.getByRole("button", { name: "Undo", exact: true }).click();
      await page.getByRole("tab", { name: "AI draft" }).waitFor({ state: "detached" });
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  it("runs a read-only query in Agent mode in a new tab, sharing no values by default", async () => {
    services.requests.length = 0;
    services.state.responses = [callOf("run_sql_readonly", { query: "select sum(total) from orders" }, "c2"), final("The total is shown locally.")];
    const { page, problems, close } = await openPage();
    try {
      await openAssistant(page);
      await chooseMode(page, "Agent + review", "Agent");
      await ask(page, "What is the total?");
      await page.getByText("The total is shown locally.").waitFor();
      await page.getByRole("tab", { name: "AI read-only query", selected: true }).waitFor();
      await eventually(async () => {
        const calls = await page.evaluate(() => window.__fake.calls.filter((c) => c[0] === "sql_readonly"));
        assert.deepEqual(calls, [["sql_readonly", { id: "db1", sql: "select sum(total) from orders" }]]);
      });
      const output = JSON.parse(chatRequests()[1].json.input[0].output);
      assert.equal(output.results_shared, false);
      assert.equal("result" in output, false);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  it("stops a slow answer and shows failures as one sentence", async () => {
    services.requests.length = 0;
    services.state.stream = (_entry, res) => res.write(sse({ type: "response.output_text.delta", delta: "Thinking about it" }));
    services.state.responses = [{ http: 502, body: { message: "upstream" } }];
    const { page, close } = await openPage();
    try {
      await openAssistant(page);
      await chooseMode(page, "Agent + review", "Ask");
      await ask(page, "Slow question");
      await page.getByText("Thinking about it").waitFor();
      await page.getByRole("button", { name: "Stop response" }).click();
      await page.getByText("Response stopped").waitFor();
      await chooseMode(page, "Ask", "Agent");
      await ask(page, "Failing question");
      await page.getByText("The AI service is temporarily unavailable. Please try again.").waitFor();
    } finally {
      await close();
    }
  });

  it("says plainly that the default build has no assistant service and contacts nothing", async () => {
    const { page, outside, close } = await openPage({ server: plain, host: "127.0.0.1" });
    try {
      await openAssistant(page);
      await page.getByText("No assistant service is configured for this build, so the assistant cannot answer.").waitFor();
      await page.getByRole("textbox", { name: "Message" }).fill("Hello?");
      await eventually(async () => assert.equal(await page.getByRole("button", { name: "Send message" }).isDisabled(), true));
      assert.deepEqual(outside, []);
    } finally {
      await close();
    }
  });
});

const hits = () => services.requests.filter((r) => r.path === "/g/collect").map((r) => r.query.get("en"));

describe("usage analytics", () => {
  it("sends page_view and launch, then the assistant's events, and nothing once switched off", async () => {
    services.requests.length = 0;
    services.state.responses = [final("Fine.")];
    const { page, close } = await openPage();
    try {
      await page.waitForFunction(() => window.corvelleGoogleTagInitialized === true);
      await openAssistant(page);
      await ask(page, "Hello");
      await page.getByText("Fine.").waitFor();
      await eventually(async () => {
        assert.deepEqual(hits(), ["page_view", "sql_desktop_launch", "sql_desktop_ask_ai", "sql_desktop_ask_ai"]);
        const [view] = services.requests.filter((r) => r.path === "/g/collect");
        assert.equal(view.query.get("tid"), "G-TEST123");
        assert.equal(view.query.get("dl"), "https://desktop.example.test/sql/");
        assert.equal(view.raw.length, 0);
      });

      await page.getByRole("button", { name: "App settings" }).click();
      const usage = page.getByRole("switch", { name: "Share product usage with Google Analytics" });
      await eventually(async () => assert.equal(await usage.isChecked(), true));
      await usage.uncheck();
      await eventually(async () => assert.equal(await page.evaluate(() => localStorage.getItem("cwsql-analytics-enabled")), "0"));
      await page.keyboard.press("Escape");
      services.state.responses = [final("Again.")];
      await ask(page, "Hello again");
      await page.getByText("Again.", { exact: true }).waitFor();
      assert.equal(hits().length, 4);
    } finally {
      await close();
    }
  });

  it("sends nothing outside the shell's host, whatever the preference", async () => {
    services.requests.length = 0;
    const { page, close } = await openPage({ host: "127.0.0.1" });
    try {
      await page.getByRole("tab", { name: "Orders" }).waitFor();
      assert.equal(await page.evaluate(() => window.corvelleGoogleTagInitialized), undefined);
      assert.deepEqual(hits(), []);
    } finally {
      await close();
    }
  });
});

describe("feedback", () => {
  async function openFeedback(page) {
    await page.getByRole("button", { name: "App settings" }).click();
    await page.getByRole("menuitem", { name: "Send feedback" }).click();
    await page.getByRole("dialog", { name: "Send feedback" }).waitFor();
  }

  it("sends JSON, then a form with a PNG screenshot, and reports a failing service", async () => {
    services.requests.length = 0;
    const { page, problems, close } = await openPage({ storage: { "cwsql-analytics-enabled": "0" } });
    try {
      await openFeedback(page);
      const send = page.getByRole("button", { name: "Send", exact: true });
      await page.getByRole("textbox", { name: "Message" }).fill("   ");
      await eventually(async () => assert.equal(await send.isDisabled(), true));
      await page.getByRole("textbox", { name: "Message" }).fill("  The grid is slow  ");
      await page.getByRole("textbox", { name: "Email (optional)" }).fill("  ");
      await send.click();
      await page.getByText("Thanks for your feedback!").waitFor();
      const [json] = services.requests.filter((r) => r.path === "/corvelleworks/feedback");
      assert.equal(json.headers["content-type"], "application/json");
      assert.deepEqual(Object.keys(json.json), ["type", "message", "context"]);
      assert.equal(json.json.message, "The grid is slow");
      assert.deepEqual(Object.keys(json.json.context), ["app", "appVersion", "platform", "path", "source"]);
      assert.equal(json.json.context.appVersion, "0.1.4");
      await page.getByRole("dialog", { name: "Send feedback" }).getByRole("button", { name: "Close", exact: true }).first().click();
      // The closing dialog stays in the page while it fades out; the next one must be a new one.
      await page.getByRole("dialog", { name: "Send feedback" }).waitFor({ state: "hidden" });

      await openFeedback(page);
      await page.getByRole("textbox", { name: "Message" }).fill("Look at this");
      await page.getByRole("button", { name: "Attach screenshot" }).click();
      await page.getByText("Drag to circle the issue").waitFor();
      const shot = page.getByRole("img", { name: "Screenshot" }).or(page.locator("canvas.sql-desktop-feedback-canvas"));
      await shot.first().waitFor();
      const box = await shot.first().boundingBox();
      await page.mouse.move(box.x + 20, box.y + 20);
      await page.mouse.down();
      await page.mouse.move(box.x + 80, box.y + 60);
      await page.mouse.up();
      await page.getByRole("button", { name: "Send", exact: true }).click();
      await page.getByText("Thanks for your feedback!").waitFor();
      const multipart = services.requests.filter((r) => r.path === "/corvelleworks/feedback")[1];
      assert.match(multipart.headers["content-type"], /^multipart\/form-data/);
      const text = multipart.raw.toString("latin1");
      assert.match(text, /name="payload"\r\n\r\n\{"type":"bug","message":"Look at this","context":/);
      assert.match(text, /name="files"; filename="screenshot.png"\r\nContent-Type: image\/png\r\n\r\n\x89PNG/);
      await page.getByRole("dialog", { name: "Send feedback" }).getByRole("button", { name: "Close", exact: true }).first().click();
      // The closing dialog stays in the page while it fades out; the next one must be a new one.
      await page.getByRole("dialog", { name: "Send feedback" }).waitFor({ state: "hidden" });

      services.state.feedback = () => ({ status: 500, body: { error: "down" } });
      await openFeedback(page);
      await page.getByRole("textbox", { name: "Message" }).fill("Once more");
      await page.getByRole("button", { name: "Send", exact: true }).click();
      await page.getByText("Couldn't send that — please try again.").waitFor();
      await eventually(async () => assert.equal(await page.getByRole("textbox", { name: "Message" }).inputValue(), "Once more"));
      assert.deepEqual(problems.filter((p) => !p.includes("Feedback failed") && !p.includes("500")), []);
    } finally {
      services.state.feedback = () => ({ status: 200, body: { received: true } });
      await close();
    }
  });
});
