// Where an element stands on screen, and keeping it there while the page around it changes.

/** The element that scrolls `el`: its nearest ancestor that scrolls, or the document. */
export function scrollingAncestor(el: HTMLElement): HTMLElement | null {
  for (let at = el.parentElement; at; at = at.parentElement) {
    const y = getComputedStyle(at).overflowY;
    if (y === "auto" || y === "scroll") return at;
  }
  return document.scrollingElement as HTMLElement | null;
}

// What a user scrolls with; the scroll event itself also comes from the browser's own
// anchoring and from `restore`, so it cannot tell.
const USER_SCROLLS = ["wheel", "touchmove", "keydown", "mousedown"] as const;

/**
 * Holds `el` where it stands now: each `restore` scrolls its scroller by as much as the
 * element moved since, whatever moved it (the page above it growing or shrinking). Once the
 * user scrolls, the place is theirs and `restore` leaves it; `release` ends the hold.
 */
export function holdPlace(el: HTMLElement): { restore(): void; release(): void } {
  const scroller = scrollingAncestor(el);
  const top = el.getBoundingClientRect().top;
  let theirs = false;
  const mark = () => (theirs = true);
  for (const kind of USER_SCROLLS) window.addEventListener(kind, mark, { capture: true, passive: true });
  const release = () => {
    for (const kind of USER_SCROLLS) window.removeEventListener(kind, mark, { capture: true });
  };
  return {
    restore() {
      if (!scroller || theirs || !el.isConnected) return;
      const moved = el.getBoundingClientRect().top - top;
      if (moved !== 0) scroller.scrollTop += moved;
    },
    release,
  };
}
