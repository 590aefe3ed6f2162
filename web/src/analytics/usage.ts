// The page's usage events: installed only inside the native shell, while the preference is on
// and when this build names a measurement id and an endpoint.
import { serviceSettings, type ServiceSettings } from "../lib/serviceSettings";
import { createMeasurementClient, sendHit, type Gtag, type MeasurementStorage } from "./measurement";

export const PREFERENCE_KEY = "cwsql-analytics-enabled";
export const APP_VERSION = "0.1.4";
export const PREFERENCE_UNAVAILABLE = "SQL analytics preference unavailable; analytics disabled.";
// The shell serves the page as cvw://localhost; a test server may stand in on cvw.localhost.
const SHELL_SCHEME = "cvw:";
const SHELL_HOST = "cvw.localhost";

declare global {
  interface Window {
    gtag?: Gtag;
    corvelleGoogleTagInitialized?: boolean;
  }
}

export interface UsageEnvironment {
  location: { protocol: string; hostname: string; pathname: string };
  storage: () => MeasurementStorage & { removeItem?(key: string): void };
  global: Window | Record<string, unknown>;
  settings: ServiceSettings;
  send: (url: string) => void;
  now: () => number;
  random: () => number;
  screen?: string;
  language?: string;
  warn: (...args: unknown[]) => void;
}

function browserEnvironment(): UsageEnvironment {
  return {
    location: window.location,
    storage: () => window.localStorage,
    global: window,
    settings: serviceSettings,
    send: sendHit,
    now: () => Date.now(),
    random: () => Math.random(),
    screen: window.screen ? `${window.screen.width}x${window.screen.height}` : undefined,
    language: navigator.language || undefined,
    warn: (...args) => console.warn(...args),
  };
}

let injected: UsageEnvironment | undefined;
// Tests replace the browser's pieces.
export function setUsageEnvironment(env: UsageEnvironment | undefined): void {
  injected = env;
}
const environment = () => injected ?? browserEnvironment();

type Globals = { gtag?: Gtag; corvelleGoogleTagInitialized?: boolean };

export function isServedByShell(location: UsageEnvironment["location"]): boolean {
  if (location.protocol === SHELL_SCHEME) return true;
  return (location.protocol === "http:" || location.protocol === "https:") && location.hostname === SHELL_HOST;
}

export function analyticsEnabled(env: UsageEnvironment = environment()): boolean {
  const value = env.storage().getItem(PREFERENCE_KEY);
  return value === null || value === "1";
}

export function getAnalytics(env: UsageEnvironment = environment()): Gtag | undefined {
  if (!isServedByShell(env.location)) return undefined;
  const { analyticsMeasurementId, analyticsEndpoint, analyticsPageLocation } = env.settings;
  // Without the build's settings there is nowhere to send to.
  if (!analyticsMeasurementId || !analyticsEndpoint) return undefined;
  try {
    if (!analyticsEnabled(env)) return undefined;
  } catch (failure) {
    env.warn(PREFERENCE_UNAVAILABLE, failure);
    return undefined;
  }
  const g = env.global as Globals;
  if (g.corvelleGoogleTagInitialized && g.gtag) return g.gtag;
  const gtag = createMeasurementClient({
    endpoint: analyticsEndpoint,
    storagePrefix: "cwsql",
    storage: env.storage(),
    send: env.send,
    now: env.now,
    random: env.random,
    ...(env.screen ? { screen: env.screen } : {}),
    ...(env.language ? { language: env.language } : {}),
    title: () => "Corvelle Works SQL",
  });
  g.gtag = gtag;
  const persistent = { client_platform: "desktop", app_version: APP_VERSION, app_product: "sql" };
  gtag("set", persistent);
  gtag("set", "user_properties", persistent);
  gtag("config", analyticsMeasurementId, { page_location: analyticsPageLocation, page_referrer: "" });
  g.corvelleGoogleTagInitialized = true;
  return gtag;
}

export function trackSqlEvent(name: string, params: Record<string, unknown> = {}, env?: UsageEnvironment): void {
  // Usage events never disturb the work that reports them.
  try {
    if (!env && typeof window === "undefined") return;
    const gtag = getAnalytics(env ?? environment());
    if (typeof gtag === "function") gtag("event", `sql_desktop_${name}`, params);
  } catch (failure) {
    console.error("Usage event failed", failure);
  }
}

export function setAnalyticsEnabled(on: boolean, env: UsageEnvironment = environment()): void {
  env.storage().setItem(PREFERENCE_KEY, on ? "1" : "0");
  if (on) {
    trackSqlEvent("launch", {}, env);
    return;
  }
  const g = env.global as Globals;
  delete g.gtag;
  delete g.corvelleGoogleTagInitialized;
}

// For other components' events; never installs the client.
export function sendAnalyticsEvent(
  event: { eventName: string; title: string; params?: Record<string, unknown> },
  env: UsageEnvironment = environment(),
): void {
  const path = env.location.pathname;
  if (path === "/admin" || path.startsWith("/admin/")) return;
  const g = env.global as Globals;
  if (typeof g.gtag !== "function") return;
  try {
    g.gtag("event", event.eventName, { title: event.title, ...(event.params ?? {}) });
  } catch (failure) {
    console.error("Analytics event failed", failure);
  }
}

// The failure as a whole: an error object gives its name, a colon, a blank and its message.
export const failureText = (failure: unknown) =>
  failure instanceof Error ? `${failure.name}: ${failure.message}` : String(failure);
