// The result card of one analysed file, top to bottom: stamps, head, banners, facts,
// stereo reference, loudness, basis, Renderer report, dialnorm, trims, authenticity, the
// check list and the object map.
import { For, Show, type JSX } from "solid-js";
import { boldRuns, t } from "../../i18n";
import type { Key } from "../../i18n/en";
import { basisLabel, fixed, isNum, num, truePeakText } from "../../lib/format";
import { fileName } from "../../lib/paths";
import { overallVerdict, statusClass } from "../../lib/verdict";
import type { FileAnalysis } from "../../analysis";
import { ErrorLine } from "../../components/ErrorLine";
import { Pill } from "../../components/Pill";
import { UnitText } from "../../components/UnitText";
import { AuthenticityCard } from "./AuthenticityCard";
import { ObjectMap } from "./ObjectMap";
import { StripButtonRow, StripNoticeInline } from "./StripSlots";
import { codedMp4, iamfSummary, manualTrims, notAtmos, notesOnce } from "./model";
import { pageNote } from "./notes";
import { RunStatus } from "./RunStatus";
import type { QcInputs } from "./inputs";

/** A string-table text whose "**" runs are bold, built as nodes. */
export function Stamp(props: { textKey: Key }) {
  return (
    <div class="stamp" aria-hidden="false">
      <For each={boldRuns(t(props.textKey))}>{(r) => (r.bold ? <b>{r.text}</b> : r.text)}</For>
    </div>
  );
}

function Fact(props: { label: string; children: JSX.Element; wide?: boolean }) {
  return (
    <div class="fact" classList={{ wide: props.wide }}>
      <span class="label">{props.label}</span>
      <span class="value">{props.children}</span>
    </div>
  );
}

function Meter(props: { label: string; value: string; title?: string }) {
  return (
    <div class="meter">
      <span class="label">{props.label}</span>
      <span class="value display" title={props.title}>
        {props.value}
      </span>
    </div>
  );
}

function Banner(props: { title: string; body: string; tone?: "warn" | "fail" }) {
  return (
    <div class={`banner ${props.tone ?? "warn"}`} role="note">
      <strong>{props.title}</strong>
      <p>{props.body}</p>
    </div>
  );
}

const WAV_FILTER = { name: "WAV", extensions: ["wav", "bwf", "w64"] };
const RENDERER_FILTER = { name: "Renderer summary", extensions: ["txt"] };

export function ResultCard(props: QcInputs & { analysis: FileAnalysis }) {
  const s = props.state;
  const usedStereoRef = () => s.shownWith().stereoRef;
  const a = () => props.analysis;
  const probe = () => a().probe;
  const loud = () => a().loudness;
  const path = () => s.currentPath() ?? probe().path;
  const verdict = () => overallVerdict(a().report);
  const basis = () => loud()?.basis ?? null;
  const unavailable = () => !!loud() && basisLabel(basis()) === null;
  const dialnorm = () => probe().dbmd?.dialnorm_db;
  const trims = () => probe().dbmd?.atmos_trims ?? null;
  const isIamf = () => probe().container === "iamf";
  // A calibration note that several rows share is printed once; later rows point back to it.
  const notes = () => notesOnce(a().report?.items ?? []);

  const admFact = () => {
    const p = probe();
    let text = `${p.beds?.length ?? 0} bed · ${p.objects?.length ?? 0} obj`;
    if (p.is_dynamic === true) text += ` (${t("adm.dynamic")})`;
    else if (p.is_dynamic === false) text += ` (${t("adm.static")})`;
    return text;
  };

  const basisBody = () => {
    const l = loud()!;
    const error = l.basis_error ? ` - ${l.basis_error}` : "";
    const none = !isNum(l.integrated_lufs) && !isNum(l.true_peak_dbtp);
    return {
      title: t(none ? "banner.measureFailed.title" : "banner.basisUnavailable.title"),
      body: t(none ? "banner.measureFailed.body" : "banner.basisUnavailable.body", { error }),
    };
  };

  return (
    <article class="result card">
      <RunStatus {...props} />
      <ErrorLine text={s.error()} />
      <div class="stamps">
        <Show when={codedMp4(probe())}>
          <Stamp textKey="stamp.notDeliverable" />
        </Show>
        <Show when={notAtmos(probe())}>
          <Stamp textKey="stamp.notAtmos" />
        </Show>
      </div>

      <div class="head" data-tour="qc-verdict">
        <Pill status={verdict()} large />
        <h1 class="file display" title={path()}>
          {fileName(path())}
        </h1>
      </div>

      <Show when={notAtmos(probe())}>
        <Banner title={t("banner.notAdm.title")} body={t("banner.notAdm.body")} />
      </Show>
      <Show when={codedMp4(probe())}>
        <Banner title={t("banner.mp4.title")} body={t("banner.mp4.body")} />
      </Show>

      <div class="facts" data-tour="qc-facts">
        <Fact label={t("fact.format")}>{probe().format}</Fact>
        <Fact label={t("fact.channels")}>{probe().channels ?? "n/a"}</Fact>
        <Fact label={t("fact.sampleRate")}>{probe().sample_rate ? `${probe().sample_rate} Hz` : "n/a"}</Fact>
        <Fact label={t("fact.bitDepth")}>{probe().bits_per_sample ? `${probe().bits_per_sample}-bit` : "n/a"}</Fact>
        <Fact label={t("fact.duration")}>{num(probe().duration_secs, 1, "s")}</Fact>
        <Show when={probe().iamf} fallback={<Fact label="ADM" wide>{admFact()}</Fact>}>
          <Fact label="IAMF" wide>{iamfSummary(probe().iamf)}</Fact>
        </Show>
      </div>

      <Show when={!isIamf()}>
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
      </Show>

      <Show when={loud()}>
        {(l) => (
          <>
            <div class="meters" data-tour="qc-loudness">
              <Meter label="Integrated" value={num(l().integrated_lufs, 1, "LUFS")} />
              <Meter label="True Peak" value={truePeakText(l().true_peak_dbtp, l().basis)} />
              <Meter label="Loudness Range" value={num(l().loudness_range_lu, 1, "LU")} />
            </div>
            <div class="row-line">
              <span class="label">{t("qc.basis")}</span>
              <span class="value">{basisLabel(l().basis) ?? t("banner.basisUnavailable.title")}</span>
            </div>
          </>
        )}
      </Show>

      <Show when={probe().has_axml && probe().has_chna}>
        <div class="renderer">
          <div class="row-line">
            <span class="label">Dolby Renderer report</span>
            <span class="value" title={s.rendererReport() ?? undefined}>
              {s.rendererReport() ? fileName(s.rendererReport()!) : t("qc.rendererNone")}
            </span>
            <span class="buttons">
              <button
                type="button"
                class="btn small"
                disabled={s.busy()}
                onClick={() => void props.qc.pickReference("rendererReport", [RENDERER_FILTER])}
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
          <p class="hint">{basis() === "dolby-renderer-report" ? t("qc.rendererExact") : t("qc.rendererHint")}</p>
        </div>
      </Show>

      <Show when={unavailable()}>
        <Banner title={basisBody().title} body={basisBody().body} tone="fail" />
      </Show>

      <Show when={(isNum(dialnorm()) && dialnorm() !== 0) || trims()}>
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
      </Show>

      <Show when={a().authenticity}>{(au) => <AuthenticityCard result={au()} />}</Show>

      <Show when={a().report}>
        {(report) => (
          <section class="checks">
            <h2 class="card-title" data-tour="qc-checks">
              {report().spec_name}
            </h2>
            <StripNoticeInline {...props} />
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
                <For each={report().items}>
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
        )}
      </Show>

      <Show
        when={(probe().objects?.length ?? 0) > 0}
        fallback={
          <Show when={!notAtmos(probe()) && !isIamf() && !probe().iamf}>
            <div class="panel empty">{t("objmap.noObjects")}</div>
          </Show>
        }
      >
        <ObjectMap probe={probe()} />
      </Show>

      <Show when={s.batchRows()}>
        <div class="back">
          <button type="button" class="btn" onClick={() => props.qc.backToBatch()}>
            {t("batch.back")}
          </button>
        </div>
      </Show>
    </article>
  );
}
