// The pieces of a file's result card: the stereo reference and Renderer report rows,
// dialnorm and trims, and the check list.
import { For, Show } from "solid-js";
import { t } from "../../i18n";
import { fixed, isNum } from "../../lib/format";
import { fileName } from "../../lib/paths";
import { statusClass } from "../../lib/verdict";
import type { FileAnalysis } from "../../analysis";
import { Meter } from "../../components/Facts";
import { Pill } from "../../components/Pill";
import { UnitText } from "../../components/UnitText";
import { StripButtonRow } from "./StripSlots";
import { manualTrims, notesOnce } from "./model";
import { pageNote } from "./notes";
import type { QcInputs } from "./inputs";

const WAV_FILTER = { name: "WAV", extensions: ["wav", "bwf", "w64"] };

/** The stereo reference the check used, with its pick and clear buttons. */
export function StereoRefRow(props: QcInputs) {
  const s = props.state;
  const usedStereoRef = () => s.shownWith().stereoRef;
  return (
    <div class="row-line" data-tour="qc-stereo">
      <span class="label">{t("ship.stereoRefLabel")}</span>
      <span class="value" title={usedStereoRef() ?? undefined}>
        {usedStereoRef() ? fileName(usedStereoRef()!) : t("ship.stereoRefNone")}
      </span>
      <button
        type="button"
        class="btn small"
        disabled={s.busy()}
        onClick={() => void props.qc.pickReference("stereoRef", [WAV_FILTER])}
      >
        {t("ship.stereoRefPick")}
      </button>
      <Show when={s.stereoRef()}>
        <button type="button" class="btn small" disabled={s.busy()} onClick={() => props.qc.clearStereoRef()}>
          {t("work.clearStereoRef")}
        </button>
      </Show>
    </div>
  );
}

/** The Dolby Renderer report the loudness may take its figures from. */
export function RendererRow(props: QcInputs & { basis: string | null }) {
  const s = props.state;
  return (
    <div class="renderer">
      <div class="row-line">
        <span class="label">{t("qc.rendererLabel")}</span>
        <span class="value" title={s.rendererReport() ?? undefined}>
          {s.rendererReport() ? fileName(s.rendererReport()!) : t("qc.rendererNone")}
        </span>
        <span class="buttons">
          <button
            type="button"
            class="btn small"
            disabled={s.busy()}
            onClick={() => void props.qc.pickReference("rendererReport", [{ name: t("dlg.filterRenderer"), extensions: ["txt"] }])}
          >
            {t("qc.rendererImport")}
          </button>
          <Show when={s.rendererReport()}>
            <button type="button" class="btn small" disabled={s.busy()} onClick={() => props.qc.clearRendererReport()}>
              {t("qc.rendererClear")}
            </button>
          </Show>
        </span>
      </div>
      <p class="hint">{props.basis === "dolby-renderer-report" ? t("qc.rendererExact") : t("qc.rendererHint")}</p>
    </div>
  );
}

/** Dialnorm and the down-mix trims, when the Dolby metadata holds them. */
export function MetaRow(props: { analysis: FileAnalysis }) {
  const dialnorm = () => props.analysis.probe.dbmd?.dialnorm_db;
  const trims = () => props.analysis.probe.dbmd?.atmos_trims ?? null;
  return (
    <div class="meta-row">
      <Show when={isNum(dialnorm()) && dialnorm() !== 0}>
        <div data-tour="qc-dialnorm">
          <Meter label="Dialnorm" value={`${fixed(dialnorm()!, 0)} dB`} />
        </div>
      </Show>
      <Show when={trims()}>
        {(tr) => (
          <div data-tour="qc-downmix">
            <Show
              when={!tr().all_automatic}
              fallback={<Meter label={t("meter.trims")} value={t("meter.automatic")} />}
            >
              <For each={manualTrims(tr().blocks ?? [])}>{(m) => <Meter label={m.label} value={m.value} />}</For>
            </Show>
          </div>
        )}
      </Show>
    </div>
  );
}

/** Whether MetaRow has anything to show. */
export function hasMeta(analysis: FileAnalysis): boolean {
  const dialnorm = analysis.probe.dbmd?.dialnorm_db;
  return (isNum(dialnorm) && dialnorm !== 0) || !!analysis.probe.dbmd?.atmos_trims;
}

type Report = NonNullable<FileAnalysis["report"]>;

/** The target's check list, each row's note below it, the strip button under "Silent objects". */
export function CheckTable(props: QcInputs & { report: Report }) {
  // A calibration note that several rows share is printed once; later rows point back to it.
  const notes = () => notesOnce(props.report.items ?? []);
  return (
    <section class="checks">
      <h2 class="card-title" data-tour="qc-checks">
        {props.report.spec_name}
      </h2>
      <table class="check-table">
        <thead>
          <tr>
            <th class="status">{t("th.status")}</th>
            <th class="name">{t("th.check")}</th>
            <th class="expected">{t("th.expected")}</th>
            <th class="actual">{t("th.measured")}</th>
          </tr>
        </thead>
        <tbody>
          <For each={props.report.items}>
            {(item, i) => (
              <>
                <tr class={`tint ${statusClass(item.status)}`}>
                  <td class="status">
                    <Pill status={item.status} />
                  </td>
                  <td class="name">{item.name}</td>
                  <td class="expected"><UnitText text={String(item.expected ?? "")} /></td>
                  <td class="actual"><UnitText text={String(item.actual ?? "")} /></td>
                </tr>
                <Show when={notes()[i()]}>
                  {(note) => (
                    <tr class="note">
                      <td />
                      <td colSpan={3}>{note().sameAs === null ? <UnitText text={pageNote(note().text, item.status)} /> : t("view.sameNote", { name: note().sameAs! })}</td>
                    </tr>
                  )}
                </Show>
                <Show when={item.name === "Silent objects" && item.status === "Warn"}>
                  <StripButtonRow {...props} />
                </Show>
              </>
            )}
          </For>
        </tbody>
      </table>
    </section>
  );
}
