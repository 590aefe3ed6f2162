// A small client of the GA4 Measurement Protocol: client id, sessions and one hit per event.
// Everything outside (clock, random source, storage, sender) is injected.

export interface MeasurementStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export interface MeasurementOptions {
  endpoint: string;
  storagePrefix: string;
  storage: MeasurementStorage;
  send: (url: string) => void;
  now: () => number;
  random: () => number;
  screen?: string;
  language?: string;
  title: () => string;
}

interface Session {
  id: number;
  count: number;
  last: number;
  hits: number;
  engaged: boolean;
}

type Params = Record<string, unknown>;
export type Gtag = (...args: unknown[]) => void;

export const SESSION_TIMEOUT_MS = 1_800_000;
const ENGAGEMENT_CAP_MS = 60_000;

const RESERVED = new Set([
  "send_to",
  "event_callback",
  "event_timeout",
  "transport_type",
  "non_interaction",
  "client_storage",
  "client_id",
  "send_page_view",
  "page_location",
  "page_referrer",
  "page_title",
]);

const isObject = (v: unknown): v is Params => typeof v === "object" && v !== null && !Array.isArray(v);
const isInteger = (v: unknown): v is number => typeof v === "number" && Number.isInteger(v);

// Default sender: a POST without body that may outlive the page; the answer is never read.
export function sendHit(url: string): void {
  try {
    void fetch(url, { method: "POST", keepalive: true, credentials: "omit", mode: "no-cors" }).catch(() => undefined);
  } catch {
    // analytics never disturbs the page
  }
}

export function createMeasurementClient(options: MeasurementOptions): Gtag {
  const keys = {
    client: `${options.storagePrefix}-ga-client-id`,
    session: `${options.storagePrefix}-ga-session`,
    debug: `${options.storagePrefix}-ga-debug`,
  };
  let measurementId = "";
  let pageLocation = "";
  let pageReferrer = "";
  const persistent: Params = {};
  const userProperties: Params = {};
  let clientId = "";
  let firstVisit = false;

  const read = (key: string): unknown => {
    try {
      const text = options.storage.getItem(key);
      return text === null ? undefined : (JSON.parse(text) as unknown);
    } catch {
      return undefined;
    }
  };
  const write = (key: string, value: unknown) => {
    try {
      options.storage.setItem(key, JSON.stringify(value));
    } catch {
      // a full or locked storage only costs continuity
    }
  };

  const settleClientId = (given?: unknown) => {
    if (typeof given === "string" && given !== "") {
      clientId = given;
      return;
    }
    if (clientId) return;
    const stored = read(keys.client);
    if (typeof stored === "string" && stored !== "") {
      clientId = stored;
      return;
    }
    clientId = `${Math.floor(2147483647 * options.random())}.${Math.floor(options.now() / 1000)}`;
    write(keys.client, clientId);
    firstVisit = true;
  };

  const readSession = (): Session | undefined => {
    const v = read(keys.session);
    if (!isObject(v)) return undefined;
    if (![v.id, v.count, v.last, v.hits].every(isInteger) || typeof v.engaged !== "boolean") return undefined;
    return v as unknown as Session;
  };

  const appendParams = (query: [string, string][], params: Params, prefix: "e" | "u") => {
    for (const name of Object.keys(params)) {
      if (RESERVED.has(name)) continue;
      const value = params[name];
      if (typeof value === "string") query.push([`${prefix}p.${name}`, value]);
      else if (typeof value === "boolean") query.push([`${prefix}p.${name}`, value ? "true" : "false"]);
      else if (typeof value === "number" && Number.isFinite(value)) query.push([`${prefix}pn.${name}`, String(value)]);
    }
  };

  const hit = (name: string, params: Params) => {
    if (!measurementId) return;
    settleClientId();
    const t = options.now();
    const stored = readSession();
    let session: Session;
    let engagement = 0;
    let fresh = false;
    if (!stored || t - stored.last > SESSION_TIMEOUT_MS) {
      session = { id: Math.floor(t / 1000), count: (stored?.count ?? 0) + 1, last: t, hits: 0, engaged: false };
      fresh = true;
    } else {
      engagement = Math.min(t - stored.last, ENGAGEMENT_CAP_MS);
      session = { ...stored, last: t };
    }
    session.hits += 1;
    if (!(name === "page_view" && session.hits <= 1)) session.engaged = true;
    write(keys.session, { id: session.id, count: session.count, last: session.last, hits: session.hits, engaged: session.engaged });

    const query: [string, string][] = [
      ["v", "2"],
      ["tid", measurementId],
      ["cid", clientId],
      ["_p", String(Math.floor(2147483647 * options.random()))],
      ["sid", String(session.id)],
      ["sct", String(session.count)],
      ["seg", session.engaged ? "1" : "0"],
      ["_s", String(session.hits)],
      ["dl", typeof params.page_location === "string" ? params.page_location : pageLocation],
      ["en", name],
    ];
    const title = typeof params.page_title === "string" ? params.page_title : options.title();
    if (title) query.push(["dt", title]);
    if (pageReferrer) query.push(["dr", pageReferrer]);
    if (options.language) query.push(["ul", options.language.toLowerCase()]);
    if (options.screen) query.push(["sr", options.screen]);
    if (engagement > 0) query.push(["_et", String(engagement)]);
    if (fresh) query.push(["_ss", "1"], ["_nsi", "1"]);
    if (firstVisit) {
      query.push(["_fv", "1"]);
      firstVisit = false;
    }
    if (read(keys.debug) === "1") query.push(["_dbg", "1"]);
    appendParams(query, { ...persistent, ...params }, "e");
    appendParams(query, userProperties, "u");
    try {
      options.send(`${options.endpoint}?${new URLSearchParams(query).toString()}`);
    } catch {
      // ignored: the page never depends on the collector
    }
    if (typeof params.event_callback === "function") {
      try {
        (params.event_callback as () => void)();
      } catch {
        // ignored
      }
    }
  };

  return (...args: unknown[]) => {
    const [command, a, b] = args;
    if (command === "set" && a === "user_properties" && isObject(b)) Object.assign(userProperties, b);
    else if (command === "set" && isObject(a)) Object.assign(persistent, a);
    else if (command === "config" && typeof a === "string" && a.startsWith("G-")) {
      measurementId = a;
      const config = isObject(b) ? b : {};
      if (typeof config.page_location === "string") pageLocation = config.page_location;
      if (typeof config.page_referrer === "string") pageReferrer = config.page_referrer;
      settleClientId(config.client_id);
      if (config.send_page_view !== false) hit("page_view", {});
    } else if (command === "event" && typeof a === "string") {
      hit(a, isObject(b) ? b : {});
    }
  };
}
