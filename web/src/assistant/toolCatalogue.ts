// The maker's catalogue of web tools that the agent may search and suggest. Its entries belong
// to the maker's website and are not known to this build, so it is empty; the functions still
// work on any catalogue given to them.

export interface CatalogueTool {
  name: string;
  slug: string;
  description: string;
  tags: string[];
  keywords: string[];
  domains: string[];
  linkBuilder?: { id: string; description: string };
}

export const toolCatalogue: CatalogueTool[] = [];

const RESULT_LIMIT = 24;

const lowerDomains = (tool: CatalogueTool) => [...new Set(tool.domains.map((d) => d.toLowerCase()))];

function summary(tool: CatalogueTool) {
  return {
    name: tool.name,
    slug: tool.slug,
    description: tool.description,
    keywords: tool.keywords,
    domains: lowerDomains(tool),
    ...(tool.linkBuilder ? { linkBuilder: tool.linkBuilder } : {}),
  };
}

export function catalogueDomains(catalogue: CatalogueTool[]): string[] {
  return [...new Set(catalogue.flatMap(lowerDomains))].sort();
}

export function getToolsForDomain(catalogue: CatalogueTool[], domain: string) {
  const wanted = domain.trim().toLowerCase();
  return catalogue.filter((t) => lowerDomains(t).includes(wanted)).slice(0, RESULT_LIMIT).map(summary);
}

function score(tool: CatalogueTool, query: string, words: string[]): number {
  const name = tool.name.toLowerCase();
  const slug = tool.slug.toLowerCase();
  const description = tool.description.toLowerCase();
  const domains = lowerDomains(tool);
  const tags = tool.tags.map((t) => t.toLowerCase());
  const keywords = tool.keywords.map((k) => k.toLowerCase());
  let total = 0;
  for (const word of words) {
    if (name === word) total += 20;
    if (domains.includes(word)) total += 18;
    if (tags.includes(word)) total += 14;
    if (name.includes(word)) total += 10;
    if (slug.includes(word)) total += 8;
    if (keywords.some((k) => k.includes(word))) total += 6;
    if (description.includes(word)) total += 4;
  }
  if (name.includes(query)) total += 16;
  if (slug.includes(query)) total += 12;
  if (description.includes(query)) total += 8;
  const has = (...list: string[]) => list.some((w) => words.includes(w));
  if (has("format", "formatter", "pretty")) {
    if (name.includes("formatter")) total += 12;
    if (slug.includes("formatter")) total += 8;
  }
  if (has("view", "viewer") && name.includes("viewer")) total += 10;
  if (has("minify", "compact") && name.includes("minify")) total += 10;
  return total;
}

export function searchTools(catalogue: CatalogueTool[], query: string) {
  const wanted = query.trim().toLowerCase();
  if (wanted === "") return [];
  const words = wanted.split(/[^a-z0-9]+/).filter((w) => w !== "");
  return catalogue
    .map((tool) => ({ tool, score: score(tool, wanted, words) }))
    .filter((entry) => entry.score > 0)
    .sort((a, b) => b.score - a.score || a.tool.name.localeCompare(b.tool.name))
    .slice(0, RESULT_LIMIT)
    .map((entry) => summary(entry.tool));
}
