import { describe, expect, it } from "vitest";
import { helpSections } from "./helpContent";
import { buildServices } from "./serviceSettings";

const paragraphs = (services: Parameters<typeof helpSections>[0]) =>
  helpSections(services)
    .flatMap((s) => s.blocks)
    .flatMap((b) => (b.kind === "p" ? [b.text] : b.kind === "steps" ? b.items : []))
    .join("\n");

describe("Help describes this build's services", () => {
  const none = { assistant: false, feedback: false, analytics: false, updates: false };
  const all = { assistant: true, feedback: true, analytics: true, updates: true };
  it.each([
    ["the default build", none, ["no assistant service configured", "no update source", "no feedback service", "This build sends no usage data."], ["hosted AI needs network"]],
    ["a build with every service", all, ["hosted AI needs network", "looks for a newer release", "sends your message", "usage data switch"], ["no update source", "sends no usage data"]],
  ])("in %s", (_name, services, present, absent) => {
    const text = paragraphs(services);
    for (const p of present) expect(text).toContain(p);
    for (const a of absent) expect(text).not.toContain(a);
  });

  it("takes the services from the build settings", () => {
    const settings = { apiBaseUrl: "", analyticsMeasurementId: "G-1", analyticsEndpoint: "", analyticsPageLocation: "" };
    expect(buildServices(settings, false)).toEqual(none);
    expect(buildServices({ ...settings, apiBaseUrl: "https://x", analyticsEndpoint: "https://a" }, true)).toEqual(all);
  });
});
