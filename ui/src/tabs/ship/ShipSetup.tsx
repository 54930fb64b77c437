// The Ship screen's first card: the source with its verdict, the profile and the naming
// fields with their normalised previews, the folders, and the plan button.
import { For, Show } from "solid-js";
import type { ControllerState } from "../../lib/useController";
import { listText, t } from "../../i18n";
import { fileName } from "../../lib/paths";
import { Pill } from "../../components/Pill";
import {
  PREVIEW_FIELDS,
  changedBeyondCaseAndSpaces,
  type ShipController,
  type ShipSource,
  type ShipState,
  type PreviewField,
  type TextField,
} from "./controller";
import { LABELS } from "./text";

export function SetupCard(props: {
  c: ShipController;
  s: ControllerState<ShipState>;
  source: ShipSource;
  pickFolder: () => Promise<string | null>;
}) {
  const c = props.c;
  const s = props.s;
  const disabled = s.select(() => c.disabled);
  const canPreview = s.select(() => c.canPreview);
  const fieldsReady = s.select(() => c.fieldsReady);
  const verdict = () => props.source.verdict();
  const required = s.select(() => c.selectedProfile?.required_fields ?? []);
  const needs = (id: string) => required().includes(id);

  const field = (f: TextField, opts: { anchor?: string; placeholder?: string } = {}) => {
    const previewed = (PREVIEW_FIELDS as readonly string[]).includes(f);
    const preview = s.select(() => (previewed ? c.preview(f as PreviewField) : null));
    const lost = s.select(() => previewed && c.lost(f as PreviewField));
    return (
      <>
      <label class="form-row" data-tour={opts.anchor}>
        <span class="label">{t(LABELS[f])}</span>
        <input
          type="text"
          value={s().fields[f]}
          placeholder={opts.placeholder}
          disabled={disabled()}
          onInput={(e) => c.setField(f, e.currentTarget.value)}
        />
        <Show when={preview()}>
          {(n) => (
            <span class="normalised" classList={{ changed: changedBeyondCaseAndSpaces(s().fields[f], n()) }} title={n()}>
              → {n()}
            </span>
          )}
        </Show>
      </label>
      {/* Typed in another script, a name loses every letter: the field says why and what to type instead. */}
      <Show when={lost()}>
        <p class="hint name-lost" role="status">
          {t("ship.nameLost", { field: t(LABELS[f]) })}
        </p>
      </Show>
      </>
    );
  };

  const missingLabels = s.select(() => c.missingRequired.map((f) => t(LABELS[f])));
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
    <div class="card screen-card" role="group" aria-label={t("ship.groupAria")}>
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
        <button type="button" class="btn primary" disabled={!canPreview()} onClick={() => void c.previewPlan()}>
          {t("ship.planButton")}
        </button>
        <span class="dim small">
          {fieldsReady()
            ? t("ship.planHint")
            : t("ship.needsFields") +
              (missingLabels().length ? t("punct.sentenceGap") + t("ship.needsFieldsList", { fields: listText(missingLabels()) }) : "")}
        </span>
      </div>
    </div>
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
