// The Ship screen's cards below the setup: the plan, the options and actions, the done card
// with Verify, and the card of a delivery that did not finish.
import { For, Show, type JSX } from "solid-js";
import type { ControllerState } from "../../lib/useController";
import { t } from "../../i18n";
import { fileName } from "../../lib/paths";
import { holdPlace } from "../../lib/place";
import type { ShipController, ShipPlan, ShipResult, ShipState } from "./controller";
import { dryRunTag, incompleteText, roleText, sizeText, stoppedText, subjectText, verifyPaths, verifyText } from "./text";

/** Separators may break a long destination path over lines. */
function breakable(path: string): JSX.Element {
  return path.split(/(?<=[\\/])/).map((part) => (
    <>
      {part}
      <wbr />
    </>
  ));
}

export function PlanCard(props: { plan: ShipPlan; replacing: boolean }) {
  return (
    <div class="card screen-card plan" classList={{ replacing: props.replacing }} aria-busy={props.replacing}>
      <h3 class="card-title">{t("ship.planTitle")}</h3>
      <p class="dim small">
        {t("ship.entriesTitle")} · {t("ship.rootLabel")} <span class="path">{breakable(props.plan.root)}</span>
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
                  <td>{roleText(e.role)}</td>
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
      <Show when={props.plan.warnings.length > 0} fallback={<p class="dim small warnings-none">{t("ship.warningsNone")}</p>}>
        <h3 class="eyebrow">{t("ship.warningsTitle")}</h3>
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

export function ActionsCard(props: { c: ShipController; s: ControllerState<ShipState> }) {
  const c = props.c;
  const s = props.s;
  const disabled = s.select(() => c.disabled);
  const allowFailApplies = s.select(() => c.allowFailApplies);
  const stereoEvidence = s.select(() => c.selectedProfile?.stereo_evidence_required ?? true);
  const canShip = s.select(() => c.canShip);
  const showResume = s.select(() => c.showResume);
  // The tick re-plans: the reason it waives leaves the Blocked card above at once, and the
  // new plan may be longer or shorter than the one it replaces; the box stays under the
  // pointer all the same.
  const ackStereo = (box: HTMLInputElement) => {
    const place = holdPlace(box);
    const replanned = c.setNoStereoAck(box.checked);
    place.restore();
    void replanned.finally(() => {
      place.restore();
      place.release();
    });
  };
  return (
    <div class="card screen-card actions-card">
      <div class="options" data-tour="ship-blockers">
        <label class="check">
          <input type="checkbox" checked={s().allowFail} disabled={!allowFailApplies() || disabled()} onChange={(e) => c.setAllowFail(e.currentTarget.checked)} />
          {t("ship.allowFail")}
        </label>
        <Show when={allowFailApplies()}>
          <p class="hint">{t("ship.allowFailHint")}</p>
        </Show>
        <Show when={stereoEvidence() !== false}>
          <label class="check">
            <input type="checkbox" checked={s().noStereoAck} disabled={disabled()} onChange={(e) => ackStereo(e.currentTarget)} />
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
        <button type="button" class="btn primary ship-button" disabled={!canShip()} onClick={() => void c.ship()}>
          {s().write ? t("ship.shipButton") : t("ship.dryRun")}
        </button>
        <Show when={s().opId}>
          <button type="button" class="btn" onClick={() => void c.stop()}>
            {t("enc.stop")}
          </button>
        </Show>
        <Show when={showResume()}>
          <button type="button" class="btn" disabled={disabled() || !s().plan} onClick={() => void c.ship()}>
            {t("ship.resumeButton")}
          </button>
        </Show>
      </div>
    </div>
  );
}

export function DoneCard(props: { c: ShipController; s: ControllerState<ShipState>; result: ShipResult }) {
  const c = props.c;
  const s = props.s;
  const disabled = s.select(() => c.disabled);
  const realShipOpen = s.select(() => c.realShipOpen);
  return (
    <div class="card screen-card done-card" classList={{ dry: s().resultDryRun }}>
      <Show when={s().resultDryRun}>
        <p class="tag-line">
          <span class="tag">{dryRunTag(props.result.status, s().plan?.output, realShipOpen())}</span>
        </p>
      </Show>
      <p>{s().resultDryRun ? t("work.dryRunDone") : t("ship.completeNote")}</p>
      <div class="paths">
        <div>
          <span class="label">{t("ship.manifestLabel")}</span> <span class="path">{breakable(props.result.manifest_path)}</span>
        </div>
        <div>
          <span class="label">{t("ship.sha256Label")}</span> <span class="path">{breakable(props.result.sha256sums_path)}</span>
        </div>
        <div>
          <span class="label">{t("ship.deliveryNoteLabel")}</span> <span class="path">{breakable(props.result.delivery_note_path)}</span>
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
      <Show when={s().verify}>
        {(v) => (
          <div class={`verify ${v().ok ? "pass" : "fail"}`} role="status">
            <p>{verifyText(v())}</p>
            <Show when={verifyPaths(v()).length > 0}>
              <ul class="verify-paths">
                <For each={verifyPaths(v())}>
                  {(p) => (
                    <li>
                      <span class="label">{p.kind}</span> <span class="path">{breakable(p.path)}</span>
                    </li>
                  )}
                </For>
              </ul>
            </Show>
            {/* Where a delivery verified elsewhere was written, in the page's words, with the back
                end's own line as the tooltip; what lies outside it the list above names. */}
            <Show when={v().moved_from}>
              {(from) => (
                <p class="dim small verify-note" title={v().note}>
                  {t("ship.verifyMovedFrom", { folder: from() })}
                </p>
              )}
            </Show>
          </div>
        )}
      </Show>
    </div>
  );
}

/**
 * A delivery that did not finish: that it is incomplete and why, in the page's words, with the
 * back end's own line as the tooltip. No paths and no Verify: nothing here is a delivery. Resume
 * (in the actions above) is offered only where the back end says a second run can get further,
 * and then the card's one instruction is to press it.
 */
export function IncompleteCard(props: { result: ShipResult; dryRun: boolean }) {
  const text = () => incompleteText(props.result.reason_kind, props.result.resumable, {
      outputFolderMoved: props.result.output_folder_moved,
      dryRun: props.dryRun,
    });
  const subject = () => subjectText(props.result.reason_kind, props.result.reason_path);
  return (
    <div class="card screen-card error-card incomplete-card" role="alert">
      <h3 class="card-title">{props.dryRun ? t("ship.incompleteDryRunTitle") : t("ship.incompleteTitle")}</h3>
      <p class="error-text" data-kind={props.result.reason_kind ?? undefined} title={props.result.reason ?? undefined}>
        {text().why}
      </p>
      <Show when={subject()}>{(line) => <p class="subject">{line()}</p>}</Show>
      <Show when={text().resume}>
        <p class="dim small">{text().resume}</p>
      </Show>
    </div>
  );
}

/** A delivery or dry run stopped with Stop: that it stopped, what it left, and Resume (in the actions above). */
export function StoppedCard(props: { dryRun: boolean }) {
  const text = () => stoppedText(props.dryRun);
  return (
    <div class="card screen-card warn-card stopped-card" role="status">
      <h3 class="card-title">{text().title}</h3>
      <p>{text().why}</p>
    </div>
  );
}
