// Checks over what the page draws, run inside it: the contrast of every visible text against
// what lies behind it, words broken across lines, and the animations that are running.

/**
 * Every visible text whose contrast is below WCAG AA (4.5 : 1; 3 : 1 from 24 px, or from
 * 18.66 px bold), and every text that lies over the custom picture with nothing opaque
 * behind it. The background is the stack of the element's own and its ancestors'
 * background colours, down to the first opaque one. Disabled controls are exempt.
 */
export function contrastFaults(page, root = "body") {
  return page.evaluate((rootSel) => {
    const parse = (c) => {
      let m = c.match(/^rgba?\(([^)]+)\)$/);
      if (m) {
        const p = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
        return [p[0], p[1], p[2], p[3] ?? 1];
      }
      m = c.match(/^color\(srgb ([^)]+)\)$/);
      if (m) {
        const p = m[1].split(/[\s/]+/).filter(Boolean).map(Number);
        return [p[0] * 255, p[1] * 255, p[2] * 255, p[3] ?? 1];
      }
      throw new Error(`unread colour ${c}`);
    };
    const over = ([r, g, b, a], [R, G, B]) => [r * a + R * (1 - a), g * a + G * (1 - a), b * a + B * (1 - a)];
    const lin = (v) => ((v /= 255) <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    const lum = ([r, g, b]) => 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
    const ratio = (x, y) => {
      const [hi, lo] = [lum(x), lum(y)].sort((p, q) => q - p);
      return (hi + 0.05) / (lo + 0.05);
    };
    const customBg = document.querySelector(".app[data-custom-bg]") !== null;
    const faults = [];
    const seen = new Set();
    const walker = document.createTreeWalker(document.querySelector(rootSel), NodeFilter.SHOW_TEXT);
    for (let n; (n = walker.nextNode()); ) {
      const el = n.parentElement;
      if (!el || seen.has(el) || !n.data.trim()) continue;
      seen.add(el);
      if (el.closest("svg, select, option, [aria-hidden=true], :disabled, .tour-mask")) continue;
      if (!el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true })) continue;
      const box = el.getBoundingClientRect();
      if (box.width === 0 || box.height === 0) continue;
      let opacity = 1;
      const layers = [];
      let base = null;
      for (let a = el; a; a = a.parentElement) {
        const st = getComputedStyle(a);
        opacity *= Number(st.opacity);
        const bg = parse(st.backgroundColor);
        if (bg[3] >= 0.999) {
          base = bg;
          break;
        }
        if (bg[3] > 0) layers.push(bg);
        // With a custom picture the app's own layers are all that can carry the text.
        if (customBg && a.classList.contains("app")) break;
      }
      if (opacity < 1) continue; // a dimmed (disabled) control
      const text = n.data.trim().slice(0, 60);
      if (!base) {
        faults.push({ text, problem: "over the picture" });
        continue;
      }
      let back = base.slice(0, 3);
      for (let i = layers.length - 1; i >= 0; i--) back = over(layers[i], back);
      const st = getComputedStyle(el);
      const fg = over(parse(st.color), back);
      const size = parseFloat(st.fontSize);
      const large = size >= 24 || (size >= 18.66 && Number(st.fontWeight) >= 700);
      const need = large ? 3 : 4.5;
      const r = ratio(fg, back);
      if (r < need) {
        faults.push({ text, ratio: Number(r.toFixed(2)), need, color: st.color, class: el.className });
      }
    }
    return faults;
  }, root);
}

/** Words (runs between spaces and hyphens) that the layout has broken across two lines. */
export function brokenWords(page, root) {
  return page.evaluate((rootSel) => {
    const out = [];
    for (const rootEl of document.querySelectorAll(rootSel)) {
      const walker = document.createTreeWalker(rootEl, NodeFilter.SHOW_TEXT);
      for (let n; (n = walker.nextNode()); ) {
        for (const m of n.data.matchAll(/[^\s\-‐]+/g)) {
          const range = document.createRange();
          range.setStart(n, m.index);
          range.setEnd(n, m.index + m[0].length);
          const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
          if (tops.size > 1) out.push(m[0]);
        }
      }
    }
    return out;
  }, root);
}

/**
 * The animations running on the page: what each animates and how often it repeats
 * (Infinity for one that never ends).
 */
export function runningAnimations(page) {
  return page.evaluate(() =>
    document
      .getAnimations()
      .filter((a) => a.playState === "running")
      .map((a) => ({
        name: a.animationName ?? a.transitionProperty ?? "",
        target: a.effect?.target?.className?.baseVal ?? a.effect?.target?.className ?? "",
        iterations: a.effect?.getTiming().iterations ?? 0,
        properties: [
          ...new Set(
            (a.effect?.getKeyframes() ?? []).flatMap((k) =>
              Object.keys(k).filter((p) => !["offset", "computedOffset", "easing", "composite"].includes(p)),
            ),
          ),
        ].sort(),
      })),
  );
}

/** A Japanese text as the page shows it: its katakana words' letters joined by U+2060. */
export function shownJapanese(text) {
  return text.replace(/([\u30a1-\u30fa\u30fc-\u30ff\u31f0-\u31ff])(?=[\u30a1-\u30fa\u30fc-\u30ff\u31f0-\u31ff])/g, "$1\u2060");
}
