import { describe, expect, it } from "vitest";
import css from "../src/styles.css?raw";
import { AA, contrast, mix, parseHex, type Rgb } from "../src/lib/contrast";

// The palettes as the style sheet defines them: the light one on :root, the dark one on
// :root[data-theme="dark"] and again under the system's dark preference.

function block(selector: string): string {
  const at = css.indexOf(selector);
  if (at < 0) throw new Error(`no ${selector} block`);
  return css.slice(css.indexOf("{", at) + 1, css.indexOf("}", at));
}

function tokens(body: string): Record<string, Rgb> {
  const out: Record<string, Rgb> = {};
  for (const m of body.matchAll(/--([a-z-]+):\s*(#[0-9a-fA-F]{3,6})\s*;/g)) out[m[1]] = parseHex(m[2]);
  return out;
}

const light = tokens(block(":root {"));
const dark = { ...light, ...tokens(block(':root[data-theme="dark"] {')) };
const systemDark = { ...light, ...tokens(block(':root:not([data-theme="light"]) {')) };

/** A background: the first token, then washes of `percent` of a token laid over it in order. */
type Layer = string | [string, number];
type Pair = [what: string, text: string, background: Layer[], large?: boolean];

const STATUS = ["pass", "warn", "fail"] as const;

// Every place a text colour meets a background, as the style sheet lays them.
const PAIRS: Pair[] = [
  ["text on the page", "text", ["bg"]],
  ["text on a card", "text", ["panel"]],
  ["secondary text on the page (top bar and tab bar over a picture)", "dim", ["bg"]],
  ["secondary text on a card", "dim", ["panel"]],
  ["secondary text on a fact tile", "dim", ["panel", ["text", 4]]],
  ["active tab", "accent-ink", ["bg"]],
  ["active tab over the top bar's panel wash", "accent-ink", ["bg", ["panel", 80]]],
  ["chosen segment, tutorial step line, eyebrow", "accent-ink", ["panel"]],
  ["primary button", "panel", ["accent"]],
  ["likely-discrete badge", "accent-ink", ["panel", ["text", 3], ["accent", 14]]],
  ["strip notice", "text", ["panel", ["accent", 10]]],
  ["notice strip", "text", ["panel", ["accent", 14]]],
  ["error line, settings error, failed strip", "fail-ink", ["panel", ["fail", 12]]],
  ["error strip", "text", ["panel", ["fail", 14]]],
  ["n/a pill in its row", "dim", ["panel", ["skip", 7], ["dim", 14]]],
  ...STATUS.flatMap((s): Pair[] => [
    [`${s} pill in its tinted row`, `${s}-ink`, ["panel", [s, 7], [s, 14]]],
    [`${s} pill on a card`, `${s}-ink`, ["panel", [s, 14]]],
    [`${s} text on a card`, `${s}-ink`, ["panel"]],
    [`${s} text on a panel`, `${s}-ink`, ["panel", ["text", 3]]],
    [`${s} banner title`, `${s}-ink`, ["panel", [s, 10]]],
    [`expected value in a ${s} row`, "dim", ["panel", [s, 7]]],
    [`text in a ${s} row`, "text", ["panel", [s, 7]]],
  ]),
  ["inconclusive badge", "warn-ink", ["panel", ["text", 3], ["warn", 14]]],
  ["stamp", "fail-ink", ["panel", ["panel", 85]]],
];

function background(palette: Record<string, Rgb>, layers: Layer[]): Rgb {
  let c: Rgb | null = null;
  for (const layer of layers) {
    const [name, percent] = typeof layer === "string" ? [layer, 100] : layer;
    const colour = palette[name];
    if (!colour) throw new Error(`no token --${name}`);
    c = c ? mix(colour, percent, c) : colour;
  }
  return c!;
}

function faults(palette: Record<string, Rgb>): string[] {
  return PAIRS.flatMap(([what, text, layers, large]) => {
    const fg = palette[text];
    if (!fg) throw new Error(`no token --${text}`);
    const r = contrast(fg, background(palette, layers));
    return r < (large ? AA.large : AA.text) ? [`${what}: ${r.toFixed(2)} : 1`] : [];
  });
}

describe("contrast arithmetic", () => {
  it.each([
    ["#000000", "#ffffff", 21],
    ["#ffffff", "#ffffff", 1],
    ["#777777", "#ffffff", 4.48],
    ["#5c666d", "#ffffff", 5.87],
  ])("%s on %s is %f : 1", (a, b, want) => {
    expect(contrast(parseHex(a), parseHex(b))).toBeCloseTo(want, 2);
  });

  it("mixes in sRGB as color-mix does, and reads three-digit hex", () => {
    expect(mix(parseHex("#ff0000"), 25, parseHex("#0000ff"))).toEqual([63.75, 0, 191.25]);
    expect(parseHex("#abc")).toEqual([0xaa, 0xbb, 0xcc]);
    expect(() => parseHex("#12345")).toThrow();
  });
});

describe.each([
  ["light", light],
  ["dark", dark],
])("the %s palette", (_, palette) => {
  it("meets WCAG AA for every text on every background it sits on", () => {
    expect(faults(palette)).toEqual([]);
  });
});

describe("palettes", () => {
  it("keeps the specified status and accent colours for washes, dots and marks", () => {
    expect(light.warn).toEqual(parseHex("#B7791B"));
    expect(light.accent).toEqual(parseHex("#0B8577"));
    expect(dark.fail).toEqual(parseHex("#FF453A"));
  });

  it("gives the system's dark preference the same palette as the dark choice", () => {
    expect(systemDark).toEqual(dark);
  });

  it("would fail light status text drawn in the wash colours themselves", () => {
    // The reason the inks exist: the brand colours are too light for small text.
    const washed = { ...light, "pass-ink": light.pass, "warn-ink": light.warn, "fail-ink": light.fail, "accent-ink": light.accent };
    expect(faults(washed).length).toBeGreaterThan(10);
  });
});
