import { For, Show, createEffect, createSignal, onCleanup } from "solid-js";
import { spaced, t } from "../../i18n";
import { mmss } from "../../lib/format";
import { Bars } from "../../components/BusyCard";
import { ErrorLine } from "../../components/ErrorLine";
import { Icon } from "../../components/Icons";
import { RunProgressLine } from "./RunStatus";
import type { QcInputs } from "./inputs";

const CHIPS = ["ADM WAV", "BW64", "MP4", "IAMF"];

// The card is clicked anywhere to browse; the keyboard reaches its two buttons, so the card
// itself is no control (a control around controls takes each key twice).
export function DropZone(props: QcInputs) {
  const s = props.state;
  // While a check runs and no count has come yet, the time it has taken so far, once a
  // second: the one thing on the card that keeps changing after the bars' few beats. Once the
  // run counts its progress, the count is the sign of life: the bars go and the clock stops,
  // so the card is drawn only when the count changes.
  const [elapsed, setElapsed] = createSignal(0);
  const counting = () => s.progress() !== null;
  createEffect(() => {
    if (!s.busy() || counting()) return;
    const began = Date.now();
    setElapsed(0);
    const timer = setInterval(() => setElapsed((Date.now() - began) / 1000), 1000);
    onCleanup(() => clearInterval(timer));
  });
  const subject = () => s.runName() ?? t("dz.folder");
  return (
    <div class="dropzone-wrap">
      <div
        class="dropzone card"
        classList={{ over: props.dragging(), busy: s.busy() }}
        data-tour={s.busy() ? "qc-open" : undefined}
        onClick={() => !s.busy() && void props.qc.openFile()}
      >
        <Show
          when={s.busy()}
          fallback={
            <>
              <Icon.drop />
              <h1 class="display">{t("dz.title")}</h1>
              <p class="sub">{t("dz.sub")}</p>
              <div class="chips">
                <For each={CHIPS}>{(c) => <span class="chip">{c}</span>}</For>
              </div>
              <div class="actions">
                <button
                  type="button"
                  class="btn primary"
                  data-tour="qc-open"
                  onClick={(e) => {
                    e.stopPropagation();
                    void props.qc.openFile();
                  }}
                >
                  {t("dz.choose")}
                </button>
                <button
                  type="button"
                  class="btn"
                  onClick={(e) => {
                    e.stopPropagation();
                    void props.qc.openFolder();
                  }}
                >
                  {t("ctl.openFolder")}
                </button>
              </div>
            </>
          }
        >
          {/* Once the run counts, its progress bar below is the sign of life: the bars go. */}
          <Show when={!counting()}>
            <Bars />
          </Show>
          <p class="analyzing" role="status">
            {spaced(t("dz.analyzing"), `${subject()}…`)}
          </p>
          <Show when={!counting()}>
            <p class="elapsed" aria-hidden="true">
              {mmss(elapsed())}
            </p>
          </Show>
          <RunProgressLine {...props} />
        </Show>
      </div>
      <Show when={s.note()}>
        <p class="note-line">{s.note()}</p>
      </Show>
      <ErrorLine text={s.error()} />
    </div>
  );
}
