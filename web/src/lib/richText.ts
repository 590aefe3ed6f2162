// Splits help text into plain, **bold** and `monospace` runs; the markers are not shown.
export interface RichPart {
  text: string;
  style: "plain" | "bold" | "mono";
}

export function richParts(text: string): RichPart[] {
  const parts: RichPart[] = [];
  const pattern = /\*\*(.+?)\*\*|`([^`]+)`/g;
  let last = 0;
  for (const match of text.matchAll(pattern)) {
    if (match.index > last) parts.push({ text: text.slice(last, match.index), style: "plain" });
    parts.push(match[1] !== undefined ? { text: match[1], style: "bold" } : { text: match[2] ?? "", style: "mono" });
    last = match.index + match[0].length;
  }
  if (last < text.length) parts.push({ text: text.slice(last), style: "plain" });
  return parts;
}
