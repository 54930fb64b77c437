// A name cut in the middle to fit its box: the head gives way before the tail (the part that
// tells "Mix v2 final.wav" from "Mix v3 final.wav"), but keeps at least half the width, and the
// cut is one "…" with no gap beside it. Measured, so the cut falls exactly where the box ends.

/** `name` as [head, tail] for a box `width` wide, widths by `measure`; [name, ""] when it fits. */
export function cutMiddle(name: string, width: number, measure: (text: string) => number, tail = 12): [string, string] {
  if (measure(name) <= width) return [name, ""];
  const chars = Array.from(name);
  // The tail takes at most half the box: the head keeps enough to be read.
  let t = Math.min(tail, chars.length - 1);
  while (t > 1 && measure(chars.slice(chars.length - t).join("")) > width / 2) t--;
  const tailText = chars.slice(chars.length - t).join("").trimStart();
  const headOf = (k: number) => chars.slice(0, k).join("").trimEnd() + "…";
  // The longest head that fits beside the tail.
  let lo = 0;
  let hi = chars.length - t;
  while (lo < hi) {
    const mid = Math.ceil((lo + hi) / 2);
    if (measure(headOf(mid) + tailText) <= width) lo = mid;
    else hi = mid - 1;
  }
  return [headOf(lo), tailText];
}

let canvas: CanvasRenderingContext2D | null = null;

/** The width of `text` drawn in `font` (a CSS font shorthand), in CSS pixels. */
export function textWidth(font: string, text: string): number {
  canvas ??= document.createElement("canvas").getContext("2d");
  if (!canvas) return 0;
  if (canvas.font !== font) canvas.font = font;
  return canvas.measureText(text).width;
}
