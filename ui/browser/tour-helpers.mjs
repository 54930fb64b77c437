// What the tutorial tests read of the page: the card, the stored state, and the geometry of
// the highlight, its masks and the card.
import assert from "node:assert/strict";

export const tourCard = (page) => page.locator(".tour-card");
export const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem("tavik-qc-tour") ?? "null"));
export const gotIt = (page) => tourCard(page).getByRole("button", { name: "Got it" }).click();

/** The highlight is the target grown by 8 px and the four masks leave exactly it uncovered. */
export async function assertHole(page, target) {
  const geo = await page.evaluate((sel) => {
    const r = (el) => {
      const b = el.getBoundingClientRect();
      return { l: b.left, t: b.top, r: b.right, b: b.bottom };
    };
    return {
      target: r(document.querySelector(sel)),
      ring: r(document.querySelector(".tour-ring")),
      masks: [...document.querySelectorAll(".tour-mask")].map(r),
      W: innerWidth,
      H: innerHeight,
    };
  }, target);
  const { target: t, ring, masks, W, H } = geo;
  const near = (a, b, what) => assert.ok(Math.abs(a - b) < 1, `${what}: ${a} vs ${b}`);
  near(ring.l, Math.max(0, t.l - 8), "ring left");
  near(ring.t, Math.max(0, t.t - 8), "ring top");
  near(ring.r, Math.min(W, t.r + 8), "ring right");
  near(ring.b, Math.min(H, t.b + 8), "ring bottom");
  assert.equal(masks.length, 4);
  const [above, below, left, right] = masks;
  near(above.b, ring.t, "mask above");
  near(below.t, ring.b, "mask below");
  near(below.b, H, "mask below reaches the bottom");
  near(left.r, ring.l, "mask left");
  near(right.l, ring.r, "mask right");
  near(right.r, W, "mask right reaches the edge");
  for (const m of [left, right]) {
    near(m.t, ring.t, "side mask top");
    near(m.b, ring.b, "side mask bottom");
  }
}

/** The card lies wholly inside the window. */
export async function assertCardInside(page) {
  const { box, W, H, scroll } = await page.evaluate(() => {
    const el = document.querySelector(".tour-card");
    const b = el.getBoundingClientRect();
    return { box: { l: b.left, t: b.top, r: b.right, b: b.bottom }, W: innerWidth, H: innerHeight, scroll: el.scrollHeight - el.clientHeight };
  });
  assert.ok(box.l >= 0 && box.t >= 0 && box.r <= W && box.b <= H, `card ${JSON.stringify(box)} in ${W}x${H}`);
  assert.ok(scroll <= 1, `the card's text is cut off by ${scroll} px`);
}

/**
 * Waits until the tutorial stands still where it belongs: the card inside the window and the
 * highlight on its step's target (grown by 8 px, clamped to the window), as after the scroll
 * to the target and the tracking that follows it, however long a busy machine takes for them.
 */
export async function untilSettled(page) {
  await page.waitForFunction(
    () => {
      const card = document.querySelector(".tour-card");
      if (!card) return false;
      const c = card.getBoundingClientRect();
      if (c.left < 0 || c.top < 0 || c.right > innerWidth || c.bottom > innerHeight) return false;
      const id = JSON.parse(localStorage.getItem("tavik-qc-tour") ?? "null")?.stepId;
      const target = [...document.querySelectorAll(`[data-tour="${id}"]`)].find((el) => el.getBoundingClientRect().width > 0);
      const ring = document.querySelector(".tour-ring");
      if (!target || !ring) return !ring;
      const t = target.getBoundingClientRect();
      const r = ring.getBoundingClientRect();
      const near = (a, b) => Math.abs(a - b) < 1;
      return (
        near(r.left, Math.max(0, t.left - 8)) &&
        near(r.top, Math.max(0, t.top - 8)) &&
        near(r.right, Math.min(innerWidth, t.right + 8)) &&
        near(r.bottom, Math.min(innerHeight, t.bottom + 8))
      );
    },
    null,
    { polling: 50 },
  );
}
