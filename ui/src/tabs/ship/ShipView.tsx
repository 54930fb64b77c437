// The Ship screen: source, profile and naming fields with their normalised previews, folders,
// the plan, blockers, options and actions, the done card with Verify, and the error card.
import { For, Show, createEffect, on, onCleanup, type JSX } from "solid-js";
import { listText, t, type Key } from "../../i18n";
import { fileName } from "../../lib/paths";
import { Pill } from "../../components/Pill";
import { useController } from "../../lib/useController";
import {
  PREVIEW_FIELDS,
  changedBeyondCaseAndSpaces,
  ShipController,
  type PreviewField,
  type ShipClient,
  type ShipPlan,
  type ShipProfile,
  type ShipResult,
  type ShipSource,
  type ShipVerify,
  type TextField,
} from "./controller";
import { blockText, shipErrorText, sizeText, verifyText } from "./text";

export interface ShipViewProps {
  client: ShipClient;
  pickFolder: () => Promise<string | null>;
  source: ShipSource;
  /** Tells the tutorial whether a plan is held. */
  onPlan?: (held: boolean) => void;
}

const LABELS: Record<TextField, Key> = {
  artist: "ship.artistLabel",
  product_title: "ship.productTitleLabel",
  product_number: "ship.productNumberLabel",
  track_title: "ship.trackTitleLabel",
  mixer_initials: "ship.mixerInitialsLabel",
  studio_location: "ship.studioLocationLabel",
  delivery_date: "ship.deliveryDateLabel",
  resubmission: "ship.resubmissionLabel",
};

/** Separators may break a long destination path over lines. */
function breakable(path: string): JSX.Element {
  return path.split(/(?<=[\\/])/).map((part) => (
    <>
      {part}
      <wbr />
    </>
  ));
}

export function ShipView(props: ShipViewProps) {
  const c = new ShipController(props.client, props.source);
  const s = useController(c);
  onCleanup(() => c.dispose());
  void c.loadProfiles();
  createEffect(() => props.onPlan?.(!!s().plan));

  const sel = <T,>(f: () => T) => () => (s(), f());
  const disabled = sel(() => c.disabled);
  const verdict = () => props.source.verdict();
  const required = sel(() => c.selectedProfile?.required_fields ?? []);
  const needs = (id: string) => required().includes(id);

  const field = (f: TextField, opts: { anchor?: string; placeholder?: string } = {}) => (
    <label class="form-row" data-tour={opts.anchor}>
      <span class="label">{t(LABELS[f])}</span>
      <input
        type="text"
        value={s().fields[f]}
        placeholder={opts.placeholder}
        disabled={disabled()}
        onInput={(e) => c.setField(f, e.currentTarget.value)}
      />
      <Show when={(PREVIEW_FIELDS as readonly string[]).includes(f) && (s(), c.preview(f as PreviewField))}>
        {(n) => (
          <span class="normalised" classList={{ changed: changedBeyondCaseAndSpaces(s().fields[f], n()) }}>
            → {n()}
          </span>
        )}
      </Show>
    </label>
  );

  const missingLabels = sel(() => c.missingRequired.map((f) => t(LABELS[f])));
  const sourceLine = (): string | null => {
    if (!props.source.path()) return null;
    const v = verdict();
    if (!v) return t("ship.sourceNeedsQc");
    if (v === "Skip") return t("ship.sourceSkip");
    if (v === "Fail") return t("ship.sourceFail");
    return null;
  };

  const pickDamf = async () => {
    const d = await props.pickFolder();
    if (d) c.setDamfDir(d);
  };
  const pickOut = async () => {
    const d = await props.pickFolder();
    if (d) c.setOutDir(d);
  };

  return (
    <section class="screen ship">
      <div class="card screen-card" role="group" aria-label="Ship - delivery to a profile">
        <div class="screen-head">
          <h2 class="card-title display">{t("ship.title")}</h2>
          <Show when={verdict()}>
            {(v) => <Pill status={v()} large />}
          </Show>
        </div>

        <h3 class="eyebrow">{t("ship.eyebrowSource")}</h3>
        <div class="form-grid">
          <div class="form-row" data-tour="ship-source">
            <span class="label">{t("ship.sourceLabel")}</span>
            <span class="value" classList={{ dim: !props.source.path() }} title={props.source.path() ?? ""}>
              {props.source.path() ? fileName(props.source.path()!) : t("ship.sourceNone")}
            </span>
          </div>
          <Show when={sourceLine()}>
            <p class="hint">{sourceLine()}</p>
          </Show>
          <div class="form-row">
            <span class="label">{t("ship.stereoRefLabel")}</span>
            <input type="text" readOnly value={props.source.stereoRef() ? fileName(props.source.stereoRef()!) : ""} placeholder={t("ship.stereoRefNone")} title={props.source.stereoRef() ?? ""} />
          </div>
          <Show when={props.source.stereoRef()}>
            <p class="hint">{t("ship.stereoRefQCHint")}</p>
          </Show>
        </div>

        <h3 class="eyebrow">{t("ship.eyebrowProfile")}</h3>
        <div class="form-grid">
          <label class="form-row" data-tour="ship-profile">
            <span class="label">{t("ship.profileLabel")}</span>
            <select class="profile" value={s().profile ?? ""} disabled={disabled()} onChange={(e) => c.selectProfile(e.currentTarget.value)}>
              <option value="">{t("ship.profileNone")}</option>
              <For each={s().profiles}>
                {(p) => (
                  <option value={p.id} selected={p.id === s().profile}>
                    {p.display_name}
                  </option>
                )}
              </For>
            </select>
          </label>
          {field("artist", { anchor: "ship-fields" })}
          {field("product_title")}
          {field("product_number", { placeholder: t("ship.productNumberHint") })}
          <label class="form-row">
            <span class="label">{t("ship.trackNoLabel")}</span>
            <input
              type="text"
              inputMode="numeric"
              class="track-no"
              value={String(s().trackNo)}
              disabled={disabled()}
              onInput={(e) => {
                if (!c.setTrackNo(e.currentTarget.value) && e.currentTarget.value !== "") e.currentTarget.value = String(c.state.trackNo);
              }}
            />
          </label>
          {field("track_title")}
        </div>

        <Show when={needs("mixer-initials") || needs("studio-location") || needs("delivery-date")}>
          <h3 class="eyebrow">{t("ship.eyebrowProfileFields")}</h3>
          <div class="form-grid">
            <Show when={needs("mixer-initials")}>{field("mixer_initials")}</Show>
            <Show when={needs("studio-location")}>{field("studio_location")}</Show>
            <Show when={needs("delivery-date")}>
              {field("delivery_date", { placeholder: t("ship.deliveryDateHint") })}
              {field("resubmission", { placeholder: t("ship.productNumberHint") })}
              <p class="hint">{t("ship.resubmissionHint")}</p>
            </Show>
          </div>
        </Show>

        <h3 class="eyebrow">{t("ship.eyebrowFolders")}</h3>
        <div class="form-grid">
          <FolderRow anchor="ship-damf" label={t("ship.damfDirLabel")} path={s().damfDir} none={t("ship.damfDirNone")} pick={t("ship.damfDirPick")} disabled={disabled()} onPick={pickDamf} />
          <FolderRow anchor="ship-dest" label={t("ship.outDirLabel")} path={s().outDir} none={t("ship.outDirNone")} pick={t("ship.outDirPick")} disabled={disabled()} onPick={pickOut} />
        </div>

        <div class="footer" data-tour="ship-preview">
          <button type="button" class="btn primary" disabled={!(s(), c.canPreview)} onClick={() => void c.previewPlan()}>
            {t("ship.planButton")}
          </button>
          <span class="dim small">
            {(s(), c.fieldsReady)
              ? t("ship.planHint")
              : t("ship.needsFields") +
                (missingLabels().length ? t("punct.sentenceGap") + t("ship.needsFieldsList", { fields: listText(missingLabels()) }) : "")}
          </span>
        </div>
      </div>

      <Show when={(s(), c.changedNames.length)}>
        <div class="card screen-card warn-card names-changed" role="status">
          <h3 class="card-title">{t("triage.namesTitle")}</h3>
          <For each={(s(), c.changedNames)}>
            {(n) => <p class="block-line">{t("triage.nameChanged", { field: t(LABELS[n.field]), from: n.from, to: n.to })}</p>}
          </For>
        </div>
      </Show>

      <Show when={s().plan}>{(plan) => <PlanCard plan={plan()} />}</Show>

      <Show when={(s(), c.standingBlocks.length)}>
        <div class="card screen-card warn-card blocked">
          <h3 class="card-title">{t("ship.blockedTitle")}</h3>
          <For each={(s(), c.standingBlocks)}>{(b) => <p class="block-line">{blockText(b)}</p>}</For>
        </div>
      </Show>

      <Show when={s().plan || s().phase === "cancelled" || s().opId}>
        <div class="card screen-card actions-card">
          <div class="options" data-tour="ship-blockers">
            <label class="check">
              <input type="checkbox" checked={s().allowFail} disabled={!(s(), c.allowFailApplies) || disabled()} onChange={(e) => c.setAllowFail(e.currentTarget.checked)} />
              {t("ship.allowFail")}
            </label>
            <Show when={(s(), c.allowFailApplies)}>
              <p class="hint">{t("ship.allowFailHint")}</p>
            </Show>
            <Show when={(s(), c.selectedProfile?.stereo_evidence_required ?? true) !== false}>
              <label class="check">
                <input type="checkbox" checked={s().noStereoAck} disabled={disabled()} onChange={(e) => c.setNoStereoAck(e.currentTarget.checked)} />
                {t("ship.noStereoAck")}
              </label>
              <p class="hint">{t("ship.noStereoAckHint")}</p>
            </Show>
          </div>
          <div class="footer" data-tour="ship-write">
            <label class="check">
              <input type="checkbox" checked={s().write} disabled={disabled()} onChange={(e) => c.setWrite(e.currentTarget.checked)} />
              {t("ship.writeLabel")}
            </label>
            <button type="button" class="btn primary ship-button" disabled={!(s(), c.canShip)} onClick={() => void c.ship()}>
              {s().write ? t("ship.shipButton") : t("ship.dryRun")}
            </button>
            <Show when={s().opId}>
              <button type="button" class="btn" onClick={() => void c.stop()}>
                {t("enc.stop")}
              </button>
            </Show>
            <Show when={(s(), c.showResume)}>
              <button type="button" class="btn" disabled={disabled() || !s().plan} onClick={() => void c.ship()}>
                {t("ship.resumeButton")}
              </button>
            </Show>
          </div>
        </div>
      </Show>

      <Show when={s().result && !s().result!.resumable ? s().result : null}>
        {(r) => (
          <div class="card screen-card done-card" classList={{ dry: s().resultDryRun }}>
            <p>
              {s().resultDryRun ? t("work.dryRunDone") : t("ship.completeNote")} <span class="tag">{r().status}</span>
            </p>
            <div class="paths">
              <div>
                <span class="label">{t("ship.manifestLabel")}</span> <span class="path">{breakable(r().manifest_path)}</span>
              </div>
              <div>
                <span class="label">{t("ship.sha256Label")}</span> <span class="path">{breakable(r().sha256sums_path)}</span>
              </div>
              <div>
                <span class="label">{t("ship.deliveryNoteLabel")}</span> <span class="path">{breakable(r().delivery_note_path)}</span>
              </div>
            </div>
            <Show
              when={!s().resultDryRun}
              fallback={<p class="dim small">{t("work.dryRunVerify")}</p>}
            >
              <div class="footer">
                <button type="button" class="btn" disabled={disabled()} onClick={() => void c.verify()}>
                  {t("ship.verifyButton")}
                </button>
              </div>
            </Show>
            <Show when={s().verify}>{(v) => <p class={`verify ${v().ok ? "pass" : "fail"}`}>{verifyText(v())}</p>}</Show>
          </div>
        )}
      </Show>

      <Show when={s().error}>
        <div class="card screen-card error-card" role="alert">
          <h3 class="card-title">{t("ship.errorTitle")}</h3>
          <p class="error-text">{shipErrorText(s().error!)}</p>
        </div>
      </Show>
    </section>
  );
}

function FolderRow(props: { anchor: string; label: string; path: string | null; none: string; pick: string; disabled: boolean; onPick: () => void }) {
  return (
    <div class="form-row" data-tour={props.anchor}>
      <span class="label">{props.label}</span>
      <span class="value" classList={{ dim: !props.path }} title={props.path ?? ""}>
        {props.path ? fileName(props.path) : props.none}
      </span>
      <button type="button" class="btn small" disabled={props.disabled} onClick={props.onPick}>
        {props.pick}
      </button>
    </div>
  );
}

function PlanCard(props: { plan: ShipPlan }) {
  return (
    <div class="card screen-card plan">
      <h3 class="card-title">{t("ship.planTitle")}</h3>
      <p class="dim small">
        {t("ship.entriesTitle")} · root <span class="path">{breakable(props.plan.root)}</span>
      </p>
      <div class="table-wrap" data-tour="ship-entries">
        <table class="data-table entries">
          <thead>
            <tr>
              <th>{t("ship.entriesRole")}</th>
              <th>{t("ship.entriesSource")}</th>
              <th>{t("ship.entriesDest")}</th>
              <th class="num">{t("ship.entriesBytes")}</th>
            </tr>
          </thead>
          <tbody>
            <For each={props.plan.entries}>
              {(e) => (
                <tr>
                  <td>{e.role}</td>
                  <td title={e.source}>{fileName(e.source)}</td>
                  <td class="path" title={e.dest}>
                    {breakable(e.dest)}
                  </td>
                  <td class="num">{sizeText(e.bytes)}</td>
                </tr>
              )}
            </For>
          </tbody>
        </table>
      </div>
      <h3 class="eyebrow">{t("ship.warningsTitle")}</h3>
      <Show when={props.plan.warnings.length > 0} fallback={<p class="dim small">{t("ship.warningsNone")}</p>}>
        <ul class="warnings">
          <For each={props.plan.warnings}>{(w) => <li>{w.display}</li>}</For>
        </ul>
      </Show>
      <Show when={props.plan.stereo_rehint}>
        <p class="banner-line warn">{t("ship.stereoRefRehint")}</p>
      </Show>
    </div>
  );
}
