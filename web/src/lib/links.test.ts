import { describe, expect, it } from "vitest";
import { externalOpen, externalUrlFor, installLinkInterception, interceptLinkClick, type LinkHost } from "./links";

const PAGE = "cvw://localhost/index.html";
const SITE = "https://example.org";

describe("externalUrlFor", () => {
  it.each([
    ["/docs/guide?x=1#top", PAGE, SITE, "https://example.org/docs/guide?x=1#top"],
    ["cvw://localhost/pricing", PAGE, SITE, "https://example.org/pricing"],
    ["/docs", PAGE, "", ""],
    ["http://127.0.0.1:8000/a?b#c", "http://127.0.0.1:8000/", SITE, "https://example.org/a?b#c"],
    ["https://other.example/x", PAGE, SITE, "https://other.example/x"],
    ["http://127.0.0.1:8001/a", "http://127.0.0.1:8000/", SITE, "http://127.0.0.1:8001/a"],
    ["mailto:team@example.org?subject=Hi", PAGE, SITE, "mailto:team@example.org?subject=Hi"],
    ["ftp://example.org/file", PAGE, SITE, null],
    ["data:text/plain,hi", PAGE, SITE, null],
    ["javascript:alert(1)", PAGE, SITE, null],
    ["about:blank", PAGE, SITE, null],
    ["cvw://elsewhere/x", PAGE, SITE, null],
  ])("%s on %s", (href, page, base, expected) => {
    expect(externalUrlFor(href, page, base)).toBe(expected);
  });
});

interface FakeLink {
  href: string;
  attrs: Record<string, string>;
}

function click(link: FakeLink | null, over: Partial<{ button: number; defaultPrevented: boolean }> = {}) {
  const element = link && {
    href: new URL(link.href, PAGE).href,
    hasAttribute: (n: string) => n in link.attrs,
    getAttribute: (n: string) => link.attrs[n] ?? null,
  };
  const event = {
    button: 0,
    defaultPrevented: false,
    ...over,
    target: { closest: () => element },
    prevented: false,
    stopped: false,
    preventDefault() {
      this.prevented = true;
    },
    stopPropagation() {
      this.stopped = true;
    },
  };
  const opened: string[] = [];
  let missing = 0;
  interceptLinkClick(event, {
    pageUrl: `${PAGE}?tab=1`,
    pagePath: "/index.html",
    websiteBase: SITE,
    open: (url) => opened.push(url),
    missingWebsite: () => missing++,
  });
  return { opened, missing, prevented: event.prevented, stopped: event.stopped };
}

describe("interceptLinkClick", () => {
  it.each([
    ["own origin, other path", { href: "/help/faq?q=1#a", attrs: {} }, ["https://example.org/help/faq?q=1#a"]],
    ["own path with a fragment stays", { href: "#section", attrs: {} }, []],
    ["own path with a query stays", { href: "/index.html?x=2", attrs: {} }, []],
    ["own path in a new window", { href: "#section", attrs: { target: "_blank" } }, ["https://example.org/index.html#section"]],
    ["another origin", { href: "https://other.example/", attrs: {} }, ["https://other.example/"]],
    ["mail", { href: "mailto:a@example.org", attrs: {} }, ["mailto:a@example.org"]],
    ["another scheme", { href: "ftp://example.org/f", attrs: {} }, []],
    ["a download", { href: "https://other.example/f.csv", attrs: { download: "" } }, []],
  ])("%s", (_name, link, expected) => {
    const r = click(link);
    expect(r.opened).toEqual(expected);
    expect(r.prevented).toBe(expected.length > 0);
    expect(r.stopped).toBe(expected.length > 0);
  });

  it("ignores other buttons, cancelled clicks and clicks outside links", () => {
    const link = { href: "https://other.example/", attrs: {} };
    for (const r of [click(link, { button: 1 }), click(link, { defaultPrevented: true }), click(null)]) {
      expect(r.opened).toEqual([]);
      expect(r.prevented).toBe(false);
    }
  });
});

describe("window.open replacement", () => {
  const setup = (base = SITE) => {
    const calls: unknown[][] = [];
    const opened: string[] = [];
    let missing = 0;
    const open = externalOpen((...args) => (calls.push(args), "window"), {
      pageUrl: PAGE,
      websiteBase: base,
      open: (u) => opened.push(u),
      missingWebsite: () => missing++,
    });
    return { open, calls, opened, missing: () => missing };
  };

  it("opens web and mail addresses outside and returns no window", () => {
    const s = setup();
    expect(s.open("https://other.example/a", "_blank")).toBeNull();
    expect(s.open("mailto:a@example.org")).toBeNull();
    expect(s.open("/docs")).toBeNull();
    expect(s.opened).toEqual(["https://other.example/a", "mailto:a@example.org", "https://example.org/docs"]);
    expect(s.calls).toEqual([]);
  });

  it("passes no, empty and about addresses to the replaced function unchanged", () => {
    const s = setup();
    expect(s.open()).toBe("window");
    expect(s.open("", "name", "popup")).toBe("window");
    expect(s.open("about:blank", "x")).toBe("window");
    expect(s.calls).toEqual([[], ["", "name", "popup"], ["about:blank", "x"]]);
  });

  it("tells instead of opening when the build has no website", () => {
    const s = setup("");
    expect(s.open("/docs")).toBeNull();
    expect(s.missing()).toBe(1);
    expect(s.opened).toEqual([]);
  });
});

describe("installLinkInterception", () => {
  it("installs the click listener and window.open and puts both back", () => {
    const listeners = new Set<unknown>();
    const original = () => "original";
    const host: LinkHost = {
      location: { href: PAGE, pathname: "/index.html" },
      document: {
        addEventListener: (_t, l, capture) => (expect(capture).toBe(true), listeners.add(l)),
        removeEventListener: (_t, l) => listeners.delete(l),
      },
      open: original,
    };
    const opened: string[] = [];
    const remove = installLinkInterception(host, { websiteBase: SITE, open: (u) => opened.push(u), missingWebsite: () => {} });
    expect(listeners.size).toBe(1);
    expect(host.open("https://other.example/")).toBeNull();
    expect(opened).toEqual(["https://other.example/"]);
    remove();
    expect(listeners.size).toBe(0);
    expect(host.open).toBe(original);
  });
});
