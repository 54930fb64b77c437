// The result card of one analysed file, top to bottom: stamps, head, banners, facts,
// stereo reference, loudness, basis, Renderer report, dialnorm, trims, authenticity, the
// check list and the object map.
import { For, Show, createEffect, on, onCleanup } from "solid-js";
import { boldRuns, spaced, t } from "../../i18n";
import type { Key } from "../../i18n/en";
import { basisLabel, isNum, num, truePeakText } from "../../lib/format";
import { fileName } from "../../lib/paths";
import { overallVerdict } from "../../lib/verdict";
import type { FileAnalysis } from "../../analysis";
import { ErrorLine } from "../../components/ErrorLine";
import { Pill } from "../../components/Pill";
import { AuthenticityCard } from "./AuthenticityCard";
import { ObjectMap } from "./ObjectMap";
import { codedMp4, iamfSummary, notAtmos } from "./model";
import { Banner, Fact, Meter } from "../../components/Facts";
import { CheckTable, MetaRow, RendererRow, StereoRefRow, hasMeta } from "./ResultParts";
import { StripNoticeInline } from "./StripSlots";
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

export function ResultCard(props: QcInputs & { analysis: FileAnalysis }) {
  const s = props.state;
  const a = () => props.analysis;
  const probe = () => a().probe;
  const loud = () => a().loudness;
  const path = () => s.currentPath() ?? probe().path;
  const verdict = () => overallVerdict(a().report);
  const basis = () => loud()?.basis ?? null;
  const unavailable = () => !!loud() && basisLabel(basis()) === null;
  const isIamf = () => probe().container === "iamf";

  const admFact = () => {
    const p = probe();
    let text = `${p.beds?.length ?? 0} bed · ${p.objects?.length ?? 0} obj`;
    if (p.is_dynamic === true) return spaced(text, t("punct.parens", { text: t("adm.dynamic") }));
    if (p.is_dynamic === false) return spaced(text, t("punct.parens", { text: t("adm.static") }));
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

  // A new result takes the focus that fell to the page when what held it went away (the drop
  // zone, the batch row), so Tab and a screen reader start at its heading; a re-check from a
  // control on the card leaves the focus on that control.
  let heading: HTMLHeadingElement | undefined;
  createEffect(
    on(a, () => {
      const active = document.activeElement;
      if (!active || active === document.body) heading?.focus({ preventScroll: true });
    }),
  );

  // Escape goes back to the folder, as the button does, unless a dialog or the tutorial took it.
  let card: HTMLElement | undefined;
  const onKey = (e: KeyboardEvent) => {
    if (e.key !== "Escape" || e.defaultPrevented || !s.batchRows() || !card?.offsetParent) return;
    if (document.querySelector('[role="dialog"][aria-modal="true"]')) return;
    e.preventDefault();
    props.qc.backToBatch();
  };
  window.addEventListener("keydown", onKey);
  onCleanup(() => window.removeEventListener("keydown", onKey));

  const back = () => (
    <Show when={s.batchRows()}>
      <div class="back">
        <button type="button" class="btn" onClick={() => props.qc.backToBatch()}>
          {t("batch.back")}
        </button>
      </div>
    </Show>
  );

  return (
    <article class="result card" ref={card}>
      {/* The way back at the head of the card, so a triage needs no scrolling; and again at its foot. */}
      {back()}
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
        <h1 class="file display" title={path()} tabIndex={-1} ref={heading}>
          {fileName(path())}
        </h1>
      </div>
      {/* What became of a strip shows under the heading: the new master's re-check opens here. */}
      <StripNoticeInline {...props} />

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
        <StereoRefRow {...props} />
      </Show>

      <Show when={loud()}>
        {(l) => (
          <>
            <div class="meters" data-tour="qc-loudness">
              <Meter label={t("meter.integrated")} value={num(l().integrated_lufs, 1, "LUFS")} />
              <Meter label={t("meter.truePeak")} value={truePeakText(l().true_peak_dbtp, l().basis)} />
              <Meter label={t("meter.lra")} value={num(l().loudness_range_lu, 1, "LU")} />
            </div>
            <div class="row-line">
              <span class="label">{t("qc.basis")}</span>
              <span class="value">{basisLabel(l().basis) ?? t("banner.basisUnavailable.title")}</span>
            </div>
          </>
        )}
      </Show>

      <Show when={probe().has_axml && probe().has_chna}>
        <RendererRow {...props} basis={basis()} />
      </Show>

      <Show when={unavailable()}>
        <Banner title={basisBody().title} body={basisBody().body} tone="fail" />
      </Show>

      <Show when={hasMeta(a())}>
        <MetaRow analysis={a()} />
      </Show>

      <Show when={a().authenticity}>{(au) => <AuthenticityCard result={au()} />}</Show>

      <Show when={a().report}>
        {(report) => <CheckTable {...props} report={report()} />}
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

      {back()}
    </article>
  );
}
