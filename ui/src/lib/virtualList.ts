// A long list that draws only the rows in and near the view of the element that scrolls it,
// with spacers standing in for the rows above and below, and that comes back to a row that
// was opened: the place is kept per list and restored when the list is drawn again.
import { createMemo, createSignal, onCleanup, onMount, type Accessor } from "solid-js";
import { scrollingAncestor } from "./place";

/** Where a list stood when one of its rows was opened. */
interface Place {
  /** The row's index in the list. */
  row: number;
  /** How far below the scroller's top edge the row stood, in pixels. */
  offset: number;
  /** The height one row took, spacing included. */
  rowPx: number;
}

const places = new WeakMap<object, Place>();

export interface VirtualListOptions<T> {
  items: Accessor<readonly T[]>;
  /** What the list's place is remembered under while the page lives (the list's own data). */
  key: () => object;
  /** Lists up to this long are drawn whole. */
  wholeUpTo?: number;
  /** Rows drawn above and below the view, so a scroll shows drawn rows before the next frame. */
  overscan?: number;
  /** Extra pixels a row takes besides its box (the table's row spacing). */
  gapPx?: number;
}

export interface VirtualList<T> {
  /** The rows to draw, the index of the first, and how many rows each spacer stands for. */
  view: Accessor<{ rows: readonly T[]; start: number; before: number; after: number }>;
  /** The height one row takes, 0 until a row has been measured. */
  rowPx: Accessor<number>;
  /** To be given as `ref` to the element that holds the rows (each with `data-row`). */
  ref: (el: HTMLElement) => void;
  /** The element that scrolls the list. */
  scroller: () => HTMLElement | null;
  /** Draws the rows now in view (after a change of order, say). */
  measure: () => void;
  /** Remembers the list's place with `row` in view, as a row is opened. */
  remember: (row: number) => void;
  /** The row of the place the list came back to, when it did: the one to focus. */
  restoredRow: () => HTMLElement | null;
}

export function createVirtualList<T>(o: VirtualListOptions<T>): VirtualList<T> {
  const whole = o.wholeUpTo ?? 80;
  const overscan = o.overscan ?? 12;
  const gap = o.gapPx ?? 0;
  let body: HTMLElement | undefined;
  let main: HTMLElement | null = null;

  // A list drawn again after a row was opened starts drawn around that row, at the row
  // height it had, so that its spacers already give the scroller the room to go back to it.
  const place = places.get(o.key());
  const [rowPx, setRowPx] = createSignal(place?.rowPx ?? 0);
  const around = (row: number, px: number) => {
    const start = Math.max(0, row - 2 * overscan);
    return { start, end: start + Math.ceil(window.innerHeight / Math.max(px, 1)) + 4 * overscan };
  };
  const [range, setRange] = createSignal(place && place.rowPx > 0 ? around(place.row, place.rowPx) : { start: 0, end: whole });
  let restored: number | null = null;

  const measure = () => {
    const list = o.items();
    if (list.length <= whole || !main || !body) return;
    let px = rowPx();
    if (px <= 0) {
      const first = body.querySelector<HTMLElement>("[data-row]");
      px = first ? first.getBoundingClientRect().height + gap : 0;
      if (px <= gap) return;
      setRowPx(px);
    }
    const top = body.getBoundingClientRect().top - main.getBoundingClientRect().top;
    const first = Math.floor(-top / px) - overscan;
    const count = Math.ceil(main.clientHeight / px) + 2 * overscan;
    const start = Math.max(0, Math.min(list.length, first));
    const end = Math.min(list.length, Math.max(start, first + count));
    const now = range();
    if (now.start !== start || now.end !== end) setRange({ start, end });
  };

  const view = createMemo(() => {
    const list = o.items();
    const { start, end } = list.length <= whole ? { start: 0, end: list.length } : range();
    const from = Math.min(start, list.length);
    const to = Math.min(end, list.length);
    return { rows: list.slice(from, to), start: from, before: from, after: list.length - to };
  });

  const rowElement = (row: number) => body?.querySelector<HTMLElement>(`[data-row="${row}"]`) ?? null;

  onMount(() => {
    main = body ? scrollingAncestor(body) : null;
    let frame = 0;
    const onScroll = () => {
      if (frame) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        measure();
      });
    };
    main?.addEventListener("scroll", onScroll, { passive: true });
    window.addEventListener("resize", onScroll);
    onCleanup(() => {
      main?.removeEventListener("scroll", onScroll);
      window.removeEventListener("resize", onScroll);
      if (frame) cancelAnimationFrame(frame);
    });
    const el = place ? rowElement(place.row) : null;
    if (place && main && el) {
      // The row is drawn and the rows above it are spaced: scroll it to where it stood.
      main.scrollTop += el.getBoundingClientRect().top - main.getBoundingClientRect().top - place.offset;
      restored = place.row;
    }
    places.delete(o.key());
    measure();
  });

  return {
    view,
    rowPx,
    ref: (el) => (body = el),
    scroller: () => main,
    measure,
    remember(row) {
      const el = rowElement(row);
      const offset = main && el ? el.getBoundingClientRect().top - main.getBoundingClientRect().top : 0;
      places.set(o.key(), { row, offset, rowPx: rowPx() || (el ? el.getBoundingClientRect().height + gap : 0) });
    },
    restoredRow: () => (restored === null ? null : rowElement(restored)),
  };
}
