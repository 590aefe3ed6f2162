import { describe, expect, it } from "vitest";
import { feedbackBody, FeedbackUnavailableError, sendFeedback, type FetchLike } from "./feedbackService";
import { canvasPoint, cropRect, selectionBetween } from "./screenshotGeometry";

const context = { app: "corvelle-works-sql", appVersion: "1", platform: "Linux", path: "/", source: "s" };

describe("feedback body", () => {
  it("keeps the key order, trims, and leaves out a blank e-mail", () => {
    expect(JSON.stringify(feedbackBody({ type: "bug", message: "  broken \n", email: "  ", context }))).toBe(
      JSON.stringify({ type: "bug", message: "broken", context }),
    );
    expect(Object.keys(feedbackBody({ type: "other", message: "m", title: "T", email: " a@b.test ", context }))).toEqual([
      "type",
      "message",
      "title",
      "user",
      "context",
    ]);
  });
});

describe("sending", () => {
  const recorder = (answer: () => Response | Promise<Response>) => {
    const calls: { url: string; init: RequestInit }[] = [];
    const fetch: FetchLike = async (url, init) => {
      calls.push({ url, init });
      return answer();
    };
    return { calls, fetch };
  };
  const body = feedbackBody({ type: "bug", message: "m", context });

  it("sends JSON without a screenshot and a form with one", async () => {
    const { calls, fetch } = recorder(() => new Response("{}", { status: 200 }));
    await sendFeedback(body, { apiBaseUrl: "https://api.test/", fetch });
    expect(calls[0]!.url).toBe("https://api.test/corvelleworks/feedback");
    expect(calls[0]!.init.headers).toEqual({ "Content-Type": "application/json" });
    expect(calls[0]!.init.body).toBe(JSON.stringify(body));
    await sendFeedback(body, { apiBaseUrl: "https://api.test", fetch, screenshot: new Blob(["png"], { type: "image/png" }) });
    const form = calls[1]!.init.body as FormData;
    expect(form.get("payload")).toBe(JSON.stringify(body));
    expect((form.get("files") as File).name).toBe("screenshot.png");
  });

  it.each([
    ["a 500", () => new Response("{}", { status: 500 })],
    ["an answer that is not JSON", () => new Response("<html>", { status: 200 })],
    ["a network failure", () => Promise.reject(new TypeError("Failed to fetch"))],
  ])("fails on %s", async (_n, answer) => {
    const { fetch } = recorder(answer);
    await expect(sendFeedback(body, { apiBaseUrl: "https://api.test", fetch })).rejects.toThrow();
  });

  it("contacts nothing without a service", async () => {
    const { calls, fetch } = recorder(() => new Response("{}"));
    await expect(sendFeedback(body, { apiBaseUrl: "", fetch })).rejects.toBeInstanceOf(FeedbackUnavailableError);
    expect(calls).toEqual([]);
  });
});

describe("screenshot geometry", () => {
  it("maps pointer positions to canvas pixels and rounds the crop", () => {
    expect(canvasPoint(60, 30, { left: 10, top: 10, width: 100, height: 50 }, 2000, 1000)).toEqual({ x: 1000, y: 400 });
    expect(selectionBetween({ x: 50, y: 10 }, { x: 20.4, y: 30.6 })).toEqual({ x: 20.4, y: 10, width: 29.6, height: 20.6 });
    expect(cropRect({ x: 20.4, y: 10, width: 29.6, height: 20.6 })).toEqual({ x: 20, y: 10, width: 30, height: 21 });
  });
});
