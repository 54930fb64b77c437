// Colour contrast as WCAG 2 defines it, over the palette's hex tokens and the
// `color-mix(in srgb, …)` washes the style sheet lays over them. Pure, so a test can hold
// every text of both palettes to the AA limits without a browser.

export type Rgb = [number, number, number];

/** "#rgb" or "#rrggbb" to 0..255 channels. */
export function parseHex(hex: string): Rgb {
  const h = hex.trim().replace(/^#/, "");
  const full = h.length === 3 ? [...h].map((c) => c + c).join("") : h;
  if (!/^[0-9a-fA-F]{6}$/.test(full)) throw new Error(`not a hex colour: ${hex}`);
  return [0, 2, 4].map((i) => parseInt(full.slice(i, i + 2), 16)) as Rgb;
}

/** `color-mix(in srgb, a p%, b)`: channel-wise, p of a and the rest of b. */
export function mix(a: Rgb, percent: number, b: Rgb): Rgb {
  const p = percent / 100;
  return a.map((v, i) => v * p + b[i] * (1 - p)) as Rgb;
}

function linear(c: number): number {
  const s = c / 255;
  return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
}

export function luminance([r, g, b]: Rgb): number {
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}

export function contrast(a: Rgb, b: Rgb): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

/** AA: 4.5 : 1 for body text, 3 : 1 for large text (24 px, or 18.66 px bold). */
export const AA = { text: 4.5, large: 3 };
