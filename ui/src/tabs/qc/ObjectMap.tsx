// The objects in a top view and a height view, with their trails and a 12-second playback
// of the trajectory.
import { For, Show, createMemo, createSignal, onCleanup } from "solid-js";
import { t } from "../../i18n";
import { mmss } from "../../lib/format";
import type { FileProbe, Vec3 } from "../../analysis";
import {
  INSET,
  VIEW,
  advance,
  heightPoint,
  keyframes,
  motionCounts,
  positionAt,
  positionText,
  topPoint,
} from "./model";

interface Placed {
  track: number;
  name: string;
  warn: boolean;
  frames: Vec3[] | null;
  rest: Vec3;
}

const TICK_MS = 50;

export function ObjectMap(props: { probe: FileProbe }) {
  const [time, setTime] = createSignal(0);
  const [playing, setPlaying] = createSignal(false);
  let timer: ReturnType<typeof setInterval> | undefined;

  const trajectory = () => {
    const tr = props.probe.trajectory;
    return tr && tr.times.length > 0 ? tr : null;
  };
  const total = () => {
    const tr = trajectory();
    return tr ? tr.times[tr.times.length - 1] : 0;
  };

  const objects = createMemo<Placed[]>(() => {
    const anomalies = new Set((props.probe.anomalies ?? []).map((a) => a.track_index));
    const tr = trajectory();
    return (props.probe.objects ?? []).map((o) => {
      const j = tr ? tr.object_track_indices.indexOf(o.track_index) : -1;
      return {
        track: o.track_index,
        name: o.name,
        warn: anomalies.has(o.track_index),
        frames: tr && j >= 0 ? keyframes(tr, j) : null,
        rest: o.position ?? [0, 0, 0],
      };
    });
  });

  const at = (o: Placed): Vec3 => (o.frames && trajectory() ? positionAt(trajectory()!.times, o.frames, time()) : null) ?? o.rest;

  const summary = () => {
    const c = motionCounts(props.probe);
    if (!c) return "";
    return ` · ${t("objmap.static", { n: c.static })} · ${t("view.moving", { n: c.moving })} · ${t("objmap.withHeight", { n: c.withHeight })}`;
  };

  function stop() {
    if (timer !== undefined) clearInterval(timer);
    timer = undefined;
    setPlaying(false);
  }

  function play() {
    if (!(total() > 0)) return;
    const start = time() >= total() ? 0 : time();
    const began = Date.now();
    setTime(start);
    setPlaying(true);
    timer = setInterval(() => setTime(advance(start, Date.now() - began, total())), TICK_MS);
  }

  onCleanup(stop);

  const view = (kind: "top" | "height") => {
    const point = kind === "top" ? topPoint : heightPoint;
    const edge = VIEW - INSET;
    return (
      <figure class="view">
        <figcaption>{kind === "top" ? t("objmap.top") : t("objmap.height")}</figcaption>
        <svg viewBox={`0 0 ${VIEW} ${VIEW}`} class="room" role="img" aria-label={kind === "top" ? t("objmap.top") : t("objmap.height")}>
          <rect x={INSET} y={INSET} width={edge - INSET} height={edge - INSET} rx="6" class="outline" />
          <Show
            when={kind === "top"}
            fallback={<line x1={INSET} y1={VIEW / 2} x2={edge} y2={VIEW / 2} class="guide" />}
          >
            <line x1={VIEW / 2} y1={INSET} x2={VIEW / 2} y2={edge} class="guide" />
            <line x1={INSET} y1={VIEW / 2} x2={edge} y2={VIEW / 2} class="guide" />
          </Show>
          <text x={VIEW / 2} y={INSET + 14} class="edge-label">
            {kind === "top" ? t("objmap.front") : t("objmap.ceiling")}
          </text>
          <text x={VIEW / 2} y={edge - 6} class="edge-label">
            {kind === "top" ? t("objmap.back") : t("objmap.floor")}
          </text>
          <For each={objects()}>
            {(o) => (
              <Show when={o.frames && o.frames.length > 1}>
                <polyline
                  class="trail"
                  classList={{ warn: o.warn }}
                  points={o.frames!.map((f) => {
                    const p = point(f);
                    return `${p.x.toFixed(1)},${p.y.toFixed(1)}`;
                  }).join(" ")}
                />
              </Show>
            )}
          </For>
          <For each={objects()}>
            {(o) => {
              const p = () => point(at(o));
              return (
                <circle class="dot" classList={{ warn: o.warn }} cx={p().x} cy={p().y} r="5">
                  <title>{`#${o.track} ${o.name}\n${positionText(at(o))}`}</title>
                </circle>
              );
            }}
          </For>
        </svg>
      </figure>
    );
  };

  return (
    <section class="objmap panel">
      <h2 class="card-title">
        {t("objmap.title")} · {(props.probe.objects ?? []).length}
        {summary()}
      </h2>
      <div class="views">
        {view("top")}
        {view("height")}
      </div>
      <Show when={trajectory()}>
        <div class="playback">
          <button type="button" class="btn small" onClick={() => (playing() ? stop() : play())}>
            {playing() ? t("objmap.pause") : t("objmap.play")}
          </button>
          <input
            type="range"
            min="0"
            max={total()}
            step="any"
            value={time()}
            aria-label={t("a11y.playback")}
            aria-valuetext={`${mmss(time())} / ${mmss(total())}`}
            onInput={(e) => {
              stop();
              setTime(Number(e.currentTarget.value));
            }}
          />
          <span class="time">
            {mmss(time())} / {mmss(total())}
          </span>
        </div>
      </Show>
    </section>
  );
}
