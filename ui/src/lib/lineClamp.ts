// A text held to the lines its box allows, ending in "…" where it is cut. Chromium draws that
// ellipsis for `-webkit-line-clamp`, but WebKitGTK, the desktop window's engine, draws none:
// the second line simply stops mid-word. So the page cuts the text itself, measuring in the
// engine that shows it: the box's height (its lines) and width (a word too long for it) are
// compared with what the text needs, and the longest start that fits is kept.

const ELLIPSIS = "…";

/** Whether `el` shows all of its text: nothing below its last line nor beside it. */
function fits(el: HTMLElement): boolean {
  return el.scrollHeight <= el.clientHeight + 1 && el.scrollWidth <= el.clientWidth + 1;
}

/**
 * Sets `text` in `el`, cut to the longest start that, with "…", fits the box. Returns whether
 * the text was cut. A box not laid out (no size: hidden) keeps the whole text.
 */
export function clampText(el: HTMLElement, text: string): boolean {
  el.textContent = text;
  if (el.clientWidth === 0 || fits(el)) return false;
  // By characters, not UTF-16 units, so a cut never splits one.
  const chars = Array.from(text);
  const start = (n: number) => chars.slice(0, n).join("").trimEnd() + ELLIPSIS;
  let lo = 0;
  let hi = chars.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    el.textContent = start(mid);
    if (fits(el)) lo = mid;
    else hi = mid - 1;
  }
  el.textContent = start(lo);
  return true;
}
