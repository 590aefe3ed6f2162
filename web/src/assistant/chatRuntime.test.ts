import { describe, expect, it } from "vitest";
import type { MessageUpdate } from "./chatMessages";
import { ChatRuntime, type Responder, type RunReport } from "./chatRuntime";

let counter = 0;
const runtime = () => new ChatRuntime([], { now: () => 1000, newId: () => `m${++counter}` });
const answer = (text: string): Responder =>
  async function* () {
    yield { content: [{ type: "text", text }], status: { type: "complete", reason: "stop" }, metadata: { custom: {} } } satisfies MessageUpdate;
  };

describe("chat runtime", () => {
  it("retries and edits make versions; the visible branch is what gets sent", async () => {
    const r = runtime();
    const reports: RunReport[] = [];
    await r.send("first", answer("one"), (x) => reports.push(x));
    const firstAnswer = r.getMessages()[1]!;
    let seen: string[] = [];
    await r.retry(firstAnswer.id, async function* (history) {
      seen = history.map((m) => m.role);
      yield* answer("two")(history, new AbortController().signal);
    }, () => undefined);
    expect(seen).toEqual(["user"]);
    const second = r.getMessages()[1]!;
    expect(r.branchOf(second.id)).toEqual({ index: 1, count: 2 });
    r.switchBranch(second.id, -1);
    expect(r.getMessages()[1]!.content).toEqual([{ type: "text", text: "one" }]);
    await r.edit(r.getMessages()[0]!.id, "changed", answer("three"), () => undefined);
    expect(r.getMessages().map((m) => m.content[0])).toEqual([{ type: "text", text: "changed" }, { type: "text", text: "three" }]);
    expect(reports.map((x) => x.phase)).toEqual(["start", "end"]);
    expect(reports[1]!.outcome).toBe("success");
  });

  it("a stop ends the answer as cancelled and reports it", async () => {
    const r = runtime();
    const reports: RunReport[] = [];
    let waiting!: () => void;
    const started = new Promise<void>((ok) => (waiting = ok));
    const slow: Responder = async function* (_h, signal) {
      yield { content: [], status: { type: "running" }, metadata: { custom: {} } };
      await new Promise((_ok, fail) => {
        signal.addEventListener("abort", () => fail(signal.reason));
        waiting();
      });
    };
    const done = r.send("q", slow, (x) => reports.push(x));
    await started;
    expect(r.isRunning).toBe(true);
    r.stop();
    await done;
    expect(r.getMessages()[1]!.status).toEqual({ type: "incomplete", reason: "cancelled", error: "Request stopped." });
    expect(reports[1]!.outcome).toBe("cancelled");
    expect(r.isRunning).toBe(false);
  });
});
