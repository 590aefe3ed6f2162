import { describe, expect, it } from "vitest";
import { columnWidths, segments } from "./gridLayout";

describe("grid spacers", () => {
  const span = (index: number, start: number, size = 10) => ({ index, start, size });

  it.each([
    ["nothing rendered", [], 0, 100, [{ gap: 100 }]],
    ["a window in the middle", [span(3, 30), span(4, 40)], 0, 100, [{ gap: 30 }, { span: span(3, 30) }, { span: span(4, 40) }, { gap: 50 }]],
    ["from the base, to the end", [span(0, 28), span(1, 38, 62)], 28, 100, [{ span: span(0, 28) }, { span: span(1, 38, 62) }]],
    // A focused row kept far above the window.
    ["a kept item out of the window", [span(8, 80), span(1, 10)], 0, 100, [{ gap: 10 }, { span: span(1, 10) }, { gap: 60 }, { span: span(8, 80) }, { gap: 10 }]],
  ])("%s", (_, items, base, total, expected) => {
    expect(segments(items, base, total)).toEqual(expected);
  });
});

describe("column widths", () => {
  const rules = { measure: (t: string, header: boolean) => t.length * (header ? 8 : 7), padding: 20, min: 50, max: 400 };

  it("takes the wider of heading and longest cell, within the bounds", () => {
    const rows = [
      ["1", "a", "x".repeat(500)],
      ["12345", "", "y"],
    ];
    expect(columnWidths(["id", "a long heading", "note"], rows.length, (r, c) => rows[r]![c]!, rules)).toEqual([
      Math.max(50, 5 * 7 + 20),
      14 * 8 + 20,
      400,
    ]);
  });

  it("rounds a width up, so the measured text fits whole", () => {
    const measure = (text: string) => text.length * 7.04;
    expect(columnWidths(["n"], 1, () => "then lunch", { ...rules, measure })).toEqual([Math.ceil(70.4 + 20)]);
  });

  it("gives an empty result its headings' widths", () => {
    expect(columnWidths(["n"], 0, () => "", rules)).toEqual([50]);
  });
});
