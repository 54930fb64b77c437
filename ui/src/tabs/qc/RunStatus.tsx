// How far the running check or batch has got, with Stop; and the line a stopped run leaves.
// Shown in the busy drop zone, and above a result or table that a re-check keeps on screen.
import { For, Show } from "solid-js";
import { t } from "../../i18n";
import { progressText, readingLines, runFraction } from "../../lib/watchdog";
import type { QcInputs } from "./inputs";
import "./run.css";

// A long name gives way in its middle: its end tells "take 12 final.wav" from "take 13 final.wav".
const TAIL = 14;
const headOf = (name: string) => Array.from(name).slice(0, -TAIL).join("");
const tailOf = (name: string) => Array.from(name).slice(-TAIL).join("");

export function RunProgressLine(props: QcInputs & { lead?: string }) {
  const s = props.state;
  return (
    <div class="run-status" role="status">
      <div class="run-line">
        <span class="run-text">
          {props.lead}
          <Show when={s.progress()}>{(p) => <span class="run-count">{progressText(p())}</span>}</Show>
        </span>
        <button type="button" class="btn small" disabled={s.stopping()} onClick={(e) => (e.stopPropagation(), props.qc.stopRun())}>
          {s.stopping() ? t("triage.stopping") : t("enc.stop")}
        </button>
      </div>
      <Show when={s.progress() && readingLines(s.progress()!)}>
        {(r) => (
          <Show when={r().lines.length > 0}>
            <ul class="run-reading">
              <For each={r().lines}>
                {(f) => (
                  <li>
                    <span class="name" title={f.name}>
                      <span class="name-head">{headOf(f.name)}</span>
                      <span class="name-tail">{tailOf(f.name)}</span>
                    </span>
                    <span class="read">{f.read}</span>
                  </li>
                )}
              </For>
              <Show when={r().more > 0}>
                <li class="more">+{r().more}</li>
              </Show>
            </ul>
          </Show>
        )}
      </Show>
      <Show when={s.progress()}>
        {(p) => (
          <div class="progress" role="progressbar" aria-label={props.lead} aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(runFraction(p()) * 100)}>
            <span style={{ transform: `scaleX(${runFraction(p())})` }} />
          </div>
        )}
      </Show>
    </div>
  );
}

/** Above a result card or batch table: the re-check running over it, or how a run ended. */
export function RunStatus(props: QcInputs) {
  const s = props.state;
  return (
    <>
      <Show when={s.busy() && s.rechecking()}>
        <RunProgressLine {...props} lead={s.firstChecks() > 0 ? t("work.checkingRest", { n: s.firstChecks() }) : t("work.rechecking")} />
      </Show>
      <Show when={s.note()}>
        <p class="note-line">{s.note()}</p>
      </Show>
    </>
  );
}
