// Links and new windows that would leave the page open in the user's browser or mail program.
// The page runs on the shell's own scheme, so "same origin" is the page's scheme and host,
// whatever the scheme.

// The notice when a link belongs on the maker's website but this build has no address for it.
export const NO_WEBSITE_NOTICE = "This build has no website address, so the link was not opened.";

// What to do with a link: open a URL outside, tell that the website is unknown (""), or leave
// it to the web view (null).
export type ExternalTarget = string | null;

export const sameOrigin = (a: URL, b: URL) => a.protocol === b.protocol && a.host === b.host;

function parse(href: string, base?: string): URL | null {
  try {
    return new URL(href, base);
  } catch {
    return null;
  }
}

export function externalUrlFor(href: string, pageUrl: string, websiteBase: string): ExternalTarget {
  const page = parse(pageUrl);
  const url = parse(href, pageUrl);
  if (!page || !url) return null;
  if (sameOrigin(url, page)) {
    return websiteBase === "" ? "" : websiteBase + url.pathname + url.search + url.hash;
  }
  if (url.protocol === "http:" || url.protocol === "https:" || url.protocol === "mailto:") return url.href;
  return null;
}

export interface LinkElement {
  href: string;
  target?: string;
  hasAttribute(name: string): boolean;
  getAttribute(name: string): string | null;
}

export interface ClickLike {
  defaultPrevented: boolean;
  button: number;
  target: unknown;
  preventDefault(): void;
  stopPropagation(): void;
}

export interface LinkContext {
  pageUrl: string;
  pagePath: string;
  websiteBase: string;
  open(url: string): void;
  missingWebsite(): void;
}

function linkOf(target: unknown): LinkElement | null {
  const start = target as { closest?: (selector: string) => unknown } | null;
  const link = typeof start?.closest === "function" ? start.closest("a[href], area[href]") : null;
  return (link as LinkElement | null) ?? null;
}

// Hands the outside target to the context; false when the web view keeps the link.
function deliver(target: ExternalTarget, context: Pick<LinkContext, "open" | "missingWebsite">): boolean {
  if (target === null) return false;
  if (target === "") context.missingWebsite();
  else context.open(target);
  return true;
}

export function interceptLinkClick(event: ClickLike, context: LinkContext): void {
  if (event.defaultPrevented || event.button !== 0) return;
  const link = linkOf(event.target);
  if (!link || link.hasAttribute("download")) return;
  const url = parse(link.href, context.pageUrl);
  const page = parse(context.pageUrl);
  if (!url || !page) return;
  const newWindow = (link.getAttribute("target") ?? "") === "_blank";
  // The page's own address, whatever its query or fragment, stays with the web view.
  if (!newWindow && sameOrigin(url, page) && url.pathname === context.pagePath) return;
  const target = externalUrlFor(url.href, context.pageUrl, context.websiteBase);
  if (target === null) return;
  event.preventDefault();
  event.stopPropagation();
  deliver(target, context);
}

type OpenFn = (...args: unknown[]) => unknown;

// The replacement of window.open: outside addresses give no window.
export function externalOpen(original: OpenFn, context: Omit<LinkContext, "pagePath">): OpenFn {
  return (...args: unknown[]) => {
    const first = args[0];
    if (first !== undefined && first !== null && String(first) !== "") {
      if (deliver(externalUrlFor(String(first), context.pageUrl, context.websiteBase), context)) return null;
    }
    return original(...args);
  };
}

export interface LinkHost {
  location: { href: string; pathname: string };
  document: { addEventListener(type: "click", l: (e: MouseEvent) => void, capture: boolean): void; removeEventListener(type: "click", l: (e: MouseEvent) => void, capture: boolean): void };
  open: OpenFn;
}

// Installed by the desktop part at mount; the returned function removes it again.
export function installLinkInterception(
  host: LinkHost,
  options: { websiteBase: string; open(url: string): void; missingWebsite(): void },
): () => void {
  const pagePath = host.location.pathname;
  const context = () => ({ ...options, pageUrl: host.location.href, pagePath });
  const onClick = (event: MouseEvent) => interceptLinkClick(event, context());
  const original = host.open;
  host.document.addEventListener("click", onClick, true);
  const replacement = externalOpen((...args) => original.apply(host, args), {
    get pageUrl() {
      return host.location.href;
    },
    websiteBase: options.websiteBase,
    open: options.open,
    missingWebsite: options.missingWebsite,
  });
  host.open = replacement;
  return () => {
    host.document.removeEventListener("click", onClick, true);
    if (host.open === replacement) host.open = original;
  };
}
