// The rules of the virtualised grid that do not need a DOM: how wide a column is, and which
// spacers stand in for the rows and columns that are not rendered.

export interface Span {
  index: number;
  start: number;
  size: number;
}

export type Segment = { gap: number } | { span: Span };

// The rendered items in order with a gap before each one that does not follow its neighbour,
// and one at the end up to `total`; `base` is where the first item could start.
export function segments(items: readonly Span[], base: number, total: number): Segment[] {
  const out: Segment[] = [];
  let at = base;
  for (const span of [...items].sort((a, b) => a.index - b.index)) {
    if (span.start > at) out.push({ gap: span.start - at });
    out.push({ span });
    at = Math.max(at, span.start + span.size);
  }
  if (total > at) out.push({ gap: total - at });
  return out;
}

export interface WidthRules {
  // Text width in pixels; `header` picks the heading's font.
  measure: (text: string, header: boolean) => number;
  padding: number;
  min: number;
  max: number;
}

// Longer texts than this are cut by the cell's ellipsis anyway.
const MEASURED_CHARS = 64;

// One width per column from its heading and the longest text of its cells (by length: measuring
// every cell would cost more than the render it saves).
export function columnWidths(
  headings: readonly string[],
  rowCount: number,
  text: (row: number, column: number) => string,
  rules: WidthRules,
): number[] {
  return headings.map((heading, c) => {
    let longest = "";
    for (let r = 0; r < rowCount; r++) {
      const t = text(r, c);
      if (t.length > longest.length) longest = t.length > MEASURED_CHARS ? t.slice(0, MEASURED_CHARS) : t;
      if (longest.length >= MEASURED_CHARS) break;
    }
    const content = Math.max(rules.measure(heading.slice(0, MEASURED_CHARS), true), rules.measure(longest, false));
    // Up: a width rounded down cuts the last glyph of the text it was sized for.
    return Math.ceil(Math.min(rules.max, Math.max(rules.min, content + rules.padding)));
  });
}

// Measures with a canvas; without one (tests), by a typical glyph width.
export function textMeasure(
  context: CanvasRenderingContext2D | null,
  cellFont: string,
  headerFont: string,
): (text: string, header: boolean) => number {
  if (!context) return (text) => text.length * 7.2;
  return (text, header) => {
    context.font = header ? headerFont : cellFont;
    return context.measureText(text).width;
  };
}
