import { describe, expect, it, vi } from "vitest";
import { createMeasurementClient } from "./measurement";
import {
  analyticsEnabled,
  getAnalytics,
  PREFERENCE_UNAVAILABLE,
  sendAnalyticsEvent,
  setAnalyticsEnabled,
  trackSqlEvent,
  type UsageEnvironment,
} from "./usage";

class MemoryStorage {
  map = new Map<string, string>();
  getItem = (k: string) => this.map.get(k) ?? null;
  setItem = (k: string, v: string) => void this.map.set(k, v);
  removeItem = (k: string) => void this.map.delete(k);
}

const T0 = Date.UTC(2025, 0, 1, 12, 0, 0);

function setup(extra: Partial<UsageEnvironment> = {}) {
  const storage = new MemoryStorage();
  const hits: URLSearchParams[] = [];
  const clock = { t: T0 };
  const env: UsageEnvironment = {
    location: { protocol: "cvw:", hostname: "localhost", pathname: "/" },
    storage: () => storage,
    global: {},
    settings: {
      apiBaseUrl: "",
      analyticsMeasurementId: "G-TEST123",
      analyticsEndpoint: "https://collect.example.test/g/collect",
      analyticsPageLocation: "https://desktop.example.test/sql/",
    },
    send: (url) => hits.push(new URL(url).searchParams),
    now: () => clock.t,
    random: () => 0.5,
    screen: "1440x900",
    language: "en-GB",
    warn: vi.fn(),
    ...extra,
  };
  return { env, storage, hits, clock };
}

const names = (hits: URLSearchParams[]) => hits.map((h) => h.get("en"));

describe("installation and the first hits", () => {
  it("sends page_view then the event with first-visit and session marks", () => {
    const { env, hits, storage } = setup();
    trackSqlEvent("launch", {}, env);
    expect(names(hits)).toEqual(["page_view", "sql_desktop_launch"]);
    const [view, launch] = hits;
    expect(Object.fromEntries(view!)).toMatchObject({
      v: "2",
      tid: "G-TEST123",
      cid: `1073741823.${T0 / 1000}`,
      sid: String(T0 / 1000),
      sct: "1",
      seg: "0",
      _s: "1",
      dl: "https://desktop.example.test/sql/",
      dt: "Corvelle Works SQL",
      ul: "en-gb",
      sr: "1440x900",
      _fv: "1",
      _ss: "1",
      _nsi: "1",
      "ep.client_platform": "desktop",
      "ep.app_version": "0.1.4",
      "up.app_product": "sql",
    });
    expect(view!.has("dr")).toBe(false);
    expect(launch!.get("seg")).toBe("1");
    expect(launch!.get("_s")).toBe("2");
    expect(launch!.has("_fv")).toBe(false);
    expect(launch!.has("_ss")).toBe(false);
    expect(storage.getItem("cwsql-ga-client-id")).toBe(JSON.stringify(`1073741823.${T0 / 1000}`));
  });

  it.each([
    ["a plain browser", { location: { protocol: "http:", hostname: "127.0.0.1", pathname: "/" } }],
    ["a build without settings", { settings: { apiBaseUrl: "", analyticsMeasurementId: "", analyticsEndpoint: "", analyticsPageLocation: "" } }],
  ])("sends nothing and writes nothing in %s", (_n, extra) => {
    const { env, hits, storage } = setup(extra as Partial<UsageEnvironment>);
    trackSqlEvent("query", { rows: 1 }, env);
    expect(hits).toEqual([]);
    expect(storage.map.size).toBe(0);
  });

  it("accepts the test host of the shell's page", () => {
    const { env, hits } = setup({ location: { protocol: "http:", hostname: "cvw.localhost", pathname: "/" } });
    trackSqlEvent("launch", {}, env);
    expect(hits).toHaveLength(2);
  });

  it("an unreadable preference disables analytics with a warning", () => {
    const broken = { getItem: () => { throw new Error("denied"); }, setItem: () => undefined };
    const { env, hits } = setup({ storage: () => broken });
    trackSqlEvent("launch", {}, env);
    expect(hits).toEqual([]);
    expect(env.warn).toHaveBeenCalledWith(PREFERENCE_UNAVAILABLE, expect.any(Error));
  });
});

describe("preference", () => {
  it.each([
    [null, true],
    ["1", true],
    ["0", false],
    ["false", false],
    ["yes", false],
  ])("stored %j means %s", (value, on) => {
    const { env, storage } = setup();
    if (value !== null) storage.setItem("cwsql-analytics-enabled", value);
    expect(analyticsEnabled(env)).toBe(on);
  });

  it("off sends nothing; on again installs a fresh client with the stored id", () => {
    const { env, hits } = setup();
    trackSqlEvent("launch", {}, env);
    const id = hits[0]!.get("cid");
    setAnalyticsEnabled(false, env);
    trackSqlEvent("query", {}, env);
    sendAnalyticsEvent({ eventName: "ai_answer_rating", title: "AI answer rating" }, env);
    expect(hits).toHaveLength(2);
    setAnalyticsEnabled(true, env);
    expect(names(hits.slice(2))).toEqual(["page_view", "sql_desktop_launch"]);
    expect(hits[2]!.get("cid")).toBe(id);
    expect(hits[2]!.has("_fv")).toBe(false);
  });

  it("generic events reach an installed client only, and never under /admin", () => {
    const { env, hits } = setup();
    sendAnalyticsEvent({ eventName: "ai_answer_rating", title: "T" }, env);
    expect(hits).toEqual([]);
    expect(getAnalytics(env)).toBeTypeOf("function");
    sendAnalyticsEvent({ eventName: "ai_answer_rating", title: "T", params: { rating: "up" } }, env);
    expect(Object.fromEntries(hits[1]!)).toMatchObject({ en: "ai_answer_rating", "ep.title": "T", "ep.rating": "up" });
    sendAnalyticsEvent({ eventName: "x", title: "T" }, { ...env, location: { ...env.location, pathname: "/admin/users" } });
    expect(hits).toHaveLength(2);
  });
});

describe("sessions and parameters", () => {
  const client = (storage = new MemoryStorage()) => {
    const hits: URLSearchParams[] = [];
    const clock = { t: T0 };
    const gtag = createMeasurementClient({
      endpoint: "https://c.test/g/collect",
      storagePrefix: "cwsql",
      storage,
      send: (u) => hits.push(new URL(u).searchParams),
      now: () => clock.t,
      random: () => 0.25,
      title: () => "Corvelle Works SQL",
    });
    gtag("config", "G-X", { page_location: "https://d.test/sql/", page_referrer: "" });
    return { gtag, hits, clock, storage };
  };

  it("starts a new session after 30 minutes and caps engagement at a minute", () => {
    const { gtag, hits, clock } = client();
    clock.t += 31 * 60_000;
    gtag("event", "a");
    expect(Object.fromEntries(hits[1]!)).toMatchObject({ sct: "2", _ss: "1", _nsi: "1", _s: "1", seg: "1" });
    expect(hits[1]!.has("_et")).toBe(false);
    clock.t += 20 * 60_000;
    gtag("event", "b");
    expect(Object.fromEntries(hits[2]!)).toMatchObject({ sct: "2", _s: "2", _et: "60000" });
    expect(hits[2]!.has("_ss")).toBe(false);
  });

  it("writes parameters by kind and leaves out reserved, odd and empty ones", () => {
    const { gtag, hits } = client();
    gtag("event", "e", { ok: true, rows: 12, bad: NaN, obj: { a: 1 }, nothing: null, client_id: "x", text: "t" });
    const p = hits[1]!;
    expect(p.get("ep.ok")).toBe("true");
    expect(p.get("epn.rows")).toBe("12");
    expect(p.get("ep.text")).toBe("t");
    for (const k of ["ep.bad", "epn.bad", "ep.obj", "ep.nothing", "ep.client_id"]) expect(p.has(k)).toBe(false);
  });

  it.each([
    ['"1"', true],
    ["1", false],
  ])("debug key %s adds _dbg: %s", (stored, on) => {
    const storage = new MemoryStorage();
    storage.setItem("cwsql-ga-debug", stored);
    const { hits } = client(storage);
    expect(hits[0]!.has("_dbg")).toBe(on);
  });

  it("treats malformed stored records as absent", () => {
    const storage = new MemoryStorage();
    storage.setItem("cwsql-ga-client-id", "{not json");
    storage.setItem("cwsql-ga-session", '{"id":"x"}');
    const { hits } = client(storage);
    expect(Object.fromEntries(hits[0]!)).toMatchObject({ _fv: "1", _ss: "1", sct: "1" });
  });
});
