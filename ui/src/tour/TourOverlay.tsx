// The tutorial on the page: the anchored card with its masks, ring and finger around the
// element marked `data-tour`, the centre card, and the done card. Hidden while the settings
// dialog is open; Escape skips it.
import "./tour.css";
import { For, Match, Show, Switch, createEffect, createSignal, on, onCleanup, onMount, type Accessor } from "solid-js";
import { t } from "../i18n";
import { useController } from "../lib/useController";
import { TargetTracker, sameTracked, trackLoop, type Tracked } from "./controller";
import type { Tour } from "./tour";
import { countKnown, placement, type Rect } from "./model";

const px = (r: Rect) => ({ left: `${r.left}px`, top: `${r.top}px`, width: `${r.width}px`, height: `${r.height}px` });

/** The first element marked with the id that has a size (hidden screens have none). */
function elementOf(id: string): Element | null {
  for (const el of document.querySelectorAll(`[data-tour="${CSS.escape(id)}"]`)) {
    const r = el.getBoundingClientRect();
    if (r.width > 0 && r.height > 0) return el;
  }
  return null;
}

/** A hand pointing up (or down) with its fingertip at the edge nearest the target; drawn, so no emoji font is needed. */
function Finger(props: { down: boolean }) {
  return (
    <svg viewBox="0 0 34 40" width="34" height="40">
      <g transform={props.down ? "rotate(180 17 20)" : undefined}>
        <path
          class="hand-shadow"
          transform="translate(0 2)"
          d="M13 20V6a4 4 0 0 1 8 0v11h5a3 3 0 0 1 3 3v10a8 8 0 0 1-8 8h-7a8 8 0 0 1-8-8v-7a3 3 0 0 1 3-3z"
        />
        <path
          class="hand"
          d="M13 20V6a4 4 0 0 1 8 0v11h5a3 3 0 0 1 3 3v10a8 8 0 0 1-8 8h-7a8 8 0 0 1-8-8v-7a3 3 0 0 1 3-3z"
        />
        <path class="crease" d="M21 24h5M21 29h6M9 26q3 0 4 3" />
      </g>
    </svg>
  );
}

const reducedMotion = () => window.matchMedia?.("(prefers-reduced-motion: reduce)").matches ?? false;

export interface TourOverlayProps {
  tour: Tour;
  /** The settings dialog is open: the tutorial waits behind it. */
  hidden: Accessor<boolean>;
  /** A check or batch runs. */
  busy: Accessor<boolean>;
}

export function TourOverlay(props: TourOverlayProps) {
  const c = props.tour.controller;
  const s = useController(c);
  const hidden = () => props.hidden();
  const step = s.select(() => c.step);
  let card: HTMLDivElement | undefined;

  const tracker = new TargetTracker({
    measure: (id) => {
      const r = elementOf(id)?.getBoundingClientRect();
      return r ? { left: r.left, top: r.top, width: r.width, height: r.height } : null;
    },
    scrollToCentre: (id) => elementOf(id)?.scrollIntoView({ block: "center", behavior: reducedMotion() ? "auto" : "smooth" }),
    viewport: () => ({ width: window.innerWidth, height: window.innerHeight }),
    cardHeight: () => card?.offsetHeight || null,
  });
  const [tracked, setTracked] = createSignal<Tracked | null>(null, { equals: sameTracked });
  // The card is placed by its height: measure it again as soon as it is drawn or changes.
  const resized = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(() => track());
  onCleanup(() => resized?.disconnect());
  const track = () => {
    const st = step();
    setTracked(!hidden() && st && st.kind !== "center" ? tracker.track(st.id) : null);
  };

  onMount(() => c.load());

  createEffect(
    on(
      () => s().open,
      (open) => {
        if (!open) return setTracked(null);
        onCleanup(trackLoop(track, window));
      },
    ),
  );
  // A new step or the settings dialog closing is tracked at once, not at the next tick.
  createEffect(on([() => step()?.id, () => step()?.kind, hidden], track, { defer: true }));

  // An Escape that another overlay (the settings dialog) has already used is not a skip.
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Escape" && !e.defaultPrevented && s().open && !hidden()) {
      e.preventDefault();
      c.skip();
    }
  };
  window.addEventListener("keydown", onKey);
  onCleanup(() => window.removeEventListener("keydown", onKey));

  const place = () => {
    const tr = tracked();
    return tr ? placement(tr.rect, tr.cardHeight, tr.width, tr.height) : null;
  };
  const last = () => s().state.step === s().list.length - 1;

  // Focus follows the tutorial: a card that waits for "Got it" takes the focus on that button
  // (one key press, not a walk through the page); a step that waits for the user to act on the
  // page puts the focus on the highlighted control itself. Moved once per step, so tracking
  // and re-placing the card never pull the focus back.
  let focusedFor = "";
  const focusKey = () => (s().open && !hidden() ? (s().state.done ? "done" : step()?.id ?? "") : "");
  const focusStep = () => {
    const key = focusKey();
    if (!key) return void (focusedFor = "");
    if (key === focusedFor) return;
    const cardEl = document.querySelector<HTMLElement>(".tour-card");
    if (!cardEl) return;
    focusedFor = key;
    const target =
      step()?.kind === "action" && !s().state.done
        ? (elementOf(step()!.id) as HTMLElement | null)
        : cardEl.querySelector<HTMLElement>(".btn.primary");
    (target ?? cardEl).focus({ preventScroll: true });
  };
  createEffect(on([focusKey, () => !!place()], () => queueMicrotask(focusStep)));
  // Counted once the steps are known, so the count never changes under the user.
  const progress = () => (countKnown(s().facts) ? t("tour.progress", { n: s().state.step + 1, m: s().list.length }) : "");

  const Buttons = (p: { gotIt: boolean }) => (
    <div class="tour-actions">
      <button type="button" class="btn small" onClick={() => c.skip()}>
        {t("tour.skip")}
      </button>
      <Show when={p.gotIt}>
        <button type="button" class="btn small primary" onClick={() => c.next()}>
          {last() ? t("tour.finish") : t("tour.gotIt")}
        </button>
      </Show>
    </div>
  );

  return (
    <Show when={s().open && !hidden()}>
      <div class="tour" data-step={step()?.id ?? (s().state.done ? "done" : undefined)}>
        <Switch>
          <Match when={s().state.done}>
            <div class="tour-card centre" role="dialog" aria-modal="true" aria-labelledby="tour-title" aria-describedby="tour-body" tabIndex={-1}>
              <h2 id="tour-title" class="display">{t("tour.doneTitle")}</h2>
              <p id="tour-body">{t("tour.doneBody")}</p>
              <div class="tour-actions">
                <button type="button" class="btn small primary" onClick={() => c.skip()}>
                  {t("tour.close")}
                </button>
              </div>
            </div>
          </Match>
          <Match when={step()?.kind === "center" && step()}>
            {(st) => (
              <div class="tour-card centre" role="dialog" aria-modal="true" aria-labelledby="tour-title" aria-describedby="tour-body" tabIndex={-1}>
                <Show when={progress()}>
                  <p class="tour-progress">{progress()}</p>
                </Show>
                <h2 id="tour-title" class="display">{t(st().titleKey)}</h2>
                <p id="tour-body">{t(st().bodyKey)}</p>
                <Show when={st().absent}>
                  <p class="tour-absent dim">{t(st().absentKey, { button: t("ship.planButton") })}</p>
                </Show>
                <Buttons gotIt />
              </div>
            )}
          </Match>
          <Match when={step() && place()}>
            {(p) => (
              <>
                <Show when={!props.busy()}>
                  <For each={p().masks}>{(m) => <div class="tour-mask" style={px(m)} />}</For>
                  {/* Keyed on the step: the ring's and the finger's few beats start again where the next step points. */}
                  <Show when={step()?.id} keyed>
                    <div class="tour-ring" style={px(p().highlight)} />
                    <span
                      class="tour-finger"
                      classList={{ low: p().low }}
                      data-glyph={p().finger.glyph}
                      style={{ left: `${p().finger.left}px`, top: `${p().finger.top}px` }}
                      aria-hidden="true"
                    >
                      <Finger down={p().low} />
                    </span>
                  </Show>
                </Show>
                {/* A step that waits for the user to act on the page cannot shut the page away. */}
                <div
                  ref={(el) => {
                    card = el;
                    resized?.observe(el);
                  }}
                  class="tour-card"
                  role="dialog"
                  aria-modal={step()!.kind === "action" ? "false" : "true"}
                  aria-labelledby="tour-title"
                  aria-describedby="tour-body"
                  tabIndex={-1}
                  style={{ left: `${p().card.left}px`, top: `${p().card.top}px` }}
                >
                  <Show when={progress()}>
                    <p class="tour-progress">{progress()}</p>
                  </Show>
                  <div class="tour-text" aria-live={step()!.kind === "action" ? "polite" : undefined}>
                    <Show when={!props.busy()} fallback={<p id="tour-title" role="status">{t("tour.analysing")}</p>}>
                      <h2 id="tour-title" class="display">{t(step()!.titleKey)}</h2>
                      <p id="tour-body">{t(step()!.bodyKey)}</p>
                    </Show>
                  </div>
                  <Buttons gotIt={step()!.kind === "info" && !props.busy()} />
                </div>
              </>
            )}
          </Match>
        </Switch>
      </div>
    </Show>
  );
}
