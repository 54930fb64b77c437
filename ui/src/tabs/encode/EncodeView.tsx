// The Encode screen: the form (master, encoded file, endpoint), the run with its progress,
// stall notice and Stop, the outcome (error, cancelled, blocks, result) and the helper's log.
import { For, Show, createEffect, on, onCleanup, type JSX } from "solid-js";
import { afterLabel, listText, t } from "../../i18n";
import { fixed, isNum } from "../../lib/format";
import { fileName } from "../../lib/paths";
import type { DialogFilter } from "../../shell";
import { ErrorLine } from "../../components/ErrorLine";
import { UnitText } from "../../components/UnitText";
import { useController } from "../../lib/useController";
import { progressFraction } from "../../lib/runs";
import { EncodeController, type EncodeClient, type EncodeReport, type Endpoint, type LogEvent, type ProgressEvent } from "./controller";
import { blockText, channelCells, encodeNumber, probeReasonText, remainingText, shownAdvisories } from "./text";

export interface EncodeViewProps {
  client: EncodeClient;
  pickFile: (filters: DialogFilter[]) => Promise<string | null>;
  qcPath: () => string | null;
  /** Tells the tutorial whether a result with channels is shown. */
  onResult?: (shown: boolean) => void;
}

/**
 * A text with its program and variable names ("tavik-syscap", "TAVIK_SYSCAP") kept on one
 * line: a name split at its hyphen would be copied as two words.
 */
function wholeNames(text: string): JSX.Element {
  return (
    <For each={text.split(/(\btavik-[a-z]+\b|\bTAVIK_[A-Z]+\b)/)}>
      {(part, i) => (i() % 2 === 1 ? <span class="nowrap">{part}</span> : part)}
    </For>
  );
}

export function EncodeView(props: EncodeViewProps) {
  const c = new EncodeController(props.client);
  const s = useController(c);
  onCleanup(() => c.dispose());
  void c.loadDevices();
  createEffect(on(props.qcPath, (p) => c.qcPathChanged(p)));
  createEffect(() => props.onResult?.(!!s().report?.channels?.length));

  const running = s.select(() => c.running);
  const ready = s.select(() => c.ready);
  const toolMissing = s.select(() => c.toolMissing);
  const pickMaster = async () => {
    const p = await props.pickFile([{ name: t("enc.admLabel"), extensions: ["wav", "bwf", "w64"] }]);
    if (p) c.setMaster(p);
  };
  const pickEncoded = async () => {
    const p = await props.pickFile([{ name: t("dlg.filterEncoded"), extensions: ["mp4", "m4a", "ec3", "mov"] }]);
    if (p) c.setEncoded(p);
  };

  return (
    <section class="screen encode">
      <div class="card screen-card" aria-label={t("enc.groupAria")} role="group">
        <h2 class="card-title display">{t("enc.title")}</h2>
        <p class="dim" data-tour="enc-lead">
          <UnitText text={t("enc.realtimeNote")} />
        </p>
        <div class="form-grid">
          <PickRow anchor="enc-adm" label={t("enc.admLabel")} path={s().master} none={t("enc.admNone")} disabled={running()} onPick={pickMaster} />
          <PickRow anchor="enc-encoded" label={t("enc.encodedLabel")} path={s().encoded} none={t("enc.encodedNone")} disabled={running()} onPick={pickEncoded} />
          <div class="form-row" data-tour="enc-endpoint">
            <span class="label">{t("enc.deviceLabel")}</span>
            <select
              class="endpoint"
              value={s().device}
              disabled={running() || toolMissing()}
              onChange={(e) => c.setDevice(e.currentTarget.value)}
            >
              <option value="">{t("enc.devicePlaceholder")}</option>
              <For each={s().devices}>
                {(d) => (
                  <option value={d.uid} selected={d.uid === s().device}>
                    {`${d.name} · ${d.out_channels} ch`}
                  </option>
                )}
              </For>
            </select>
            <button type="button" class="btn small" disabled={running()} onClick={() => void c.loadDevices()}>
              {t("enc.deviceReload")}
            </button>
          </div>
        </div>
        {/* Without the capture tool the screen says so calmly and how to get it; the back end's
            own words stay one click away. Any other listing failure is an error. */}
        <ErrorLine text={toolMissing() ? null : s().deviceError} />
        <Show when={toolMissing()}>
          <div class="panel tool-missing" role="note">
            <h3 class="card-title">{t("encTool.title")}</h3>
            <p>{wholeNames(t("encTool.body"))}</p>
            <p>{wholeNames(t("encTool.how", { refresh: t("enc.deviceReload") }))}</p>
            <details class="tool-details">
              <summary>{t("encTool.details")}</summary>
              <p class="dim small">{s().deviceError}</p>
            </details>
          </div>
        </Show>
        <div class="footer" data-tour="enc-start">
          <button type="button" class="btn primary" disabled={!ready()} onClick={() => void c.start()}>
            {t("enc.start")}
          </button>
          <Show when={!ready() && !running() && !toolMissing()}>
            <span class="dim small">{t("enc.needAll")}</span>
          </Show>
        </div>
        <Show when={running()}>
          <div class="run" role="status">
            <div class="progress">
              <span style={{ transform: `scaleX(${progressFraction(s().progress)})` }} />
            </div>
            <p class="phase">
              {s().phase === "preparing" ? t("enc.preparing") : t("enc.capturing")}
              <Show when={s().progress}>{(p) => <>{` · ${remainingText(p())}`}</>}</Show>
            </p>
            <Show when={s().stalled}>
              <p class="banner-line warn">{t("enc.stalled")}</p>
            </Show>
            <button type="button" class="btn" onClick={() => void c.stop()}>
              {t("enc.stop")}
            </button>
          </div>
        </Show>
      </div>
      <Show when={s().error}>
        <div class="card screen-card error-card" role="alert">
          <p class="error-text">{s().error}</p>
        </div>
      </Show>
      <Show when={s().phase === "cancelled"}>
        <div class="card screen-card">
          <p>{t("enc.cancelled")}</p>
        </div>
      </Show>
      <Show when={s().report?.blocks?.length}>
        <div class="card screen-card warn-card">
          <h3 class="card-title">{t("enc.noComparison")}</h3>
          <For each={s().report?.blocks ?? []}>{(b) => <p class="block-line">{blockText(b)}</p>}</For>
        </div>
      </Show>
      <Show when={s().report?.channels?.length ? s().report : null}>{(r) => <EncodeResult report={r()} />}</Show>
      <Show when={s().log.length > 0}>
        <details class="card screen-card log">
          <summary>{t("enc.logTitle")}</summary>
          <pre>{s().log.join("\n")}</pre>
        </details>
      </Show>
    </section>
  );
}

function PickRow(props: { anchor: string; label: string; path: string; none: string; disabled: boolean; onPick: () => void }) {
  return (
    <div class="form-row" data-tour={props.anchor}>
      <span class="label">{props.label}</span>
      <span class="value" classList={{ dim: !props.path }} title={props.path}>
        {props.path ? fileName(props.path) : props.none}
      </span>
      <button type="button" class="btn small" disabled={props.disabled} onClick={props.onPick}>
        {t("enc.pick")}
      </button>
    </div>
  );
}

function EncodeResult(props: { report: EncodeReport }) {
  const r = () => props.report;
  const a = () => r().alignment ?? {};
  const probe = () => r().lag_constancy_probe;
  return (
    <div class="card screen-card encode-result">
      <p class="summary-line">
        {t("enc.lag")} <b>{encodeNumber(a().lag_samples, 0)}</b> ({encodeNumber(a().lag_ms, 2)} ms) · {t("enc.captureLevel")}{" "}
        <b>{encodeNumber(a().gain_db, 2)} dB</b> · {t("enc.lagSpread")} {encodeNumber(a().lag_dispersion, 2)} · {t("enc.coarseCorr")}{" "}
        {encodeNumber(a().coarse_corr, 3)}
        <Show when={isNum(a().dialnorm_db)}>{` · dialnorm ${fixed(a().dialnorm_db as number, 0)} dB`}</Show>
      </p>
      <Show when={a().per_channel_lag}>
        <p class="dim">{t("enc.perChannelLag")}</p>
      </Show>
      <Show when={r().thresholds_calibrated === false}>
        <p class="dim">{t("enc.provisional", { v: String(r().thresholds_version ?? "") })}</p>
      </Show>
      <Show when={probe()?.status !== "probed"}>
        <p class="banner-line warn">
          {afterLabel(t("enc.continuityNotVerified"), probeReasonText(probe()?.reason ?? ""))}
        </p>
      </Show>
      <Show when={(r().unverified_channel_map ?? []).length > 0}>
        <p class="banner-line warn">
          {afterLabel(t("enc.unverifiedMap"), listText(r().unverified_channel_map ?? []))}
        </p>
      </Show>
      <div class="table-wrap" data-tour="enc-results">
        <table class="data-table channels">
          <thead>
            <tr>
              <th>{t("enc.th.channel")}</th>
              <th class="num">{t("enc.th.lag")}</th>
              <th class="num">{t("enc.th.gain")}</th>
              <th class="num">{t("enc.th.lufs")}</th>
              <th class="num">{t("enc.th.tp")}</th>
              <th class="num">{t("enc.th.rms")}</th>
              <th class="num">{t("enc.th.residual")}</th>
              <th class="num">{t("enc.th.corr")}</th>
            </tr>
          </thead>
          <tbody>
            <For each={r().channels ?? []}>
              {(ch) => {
                // Read in the JSX, so the words in a cell follow a change of language.
                const cells = () => channelCells(ch);
                return (
                  <tr>
                    <td class="strong">{cells().label}</td>
                    <td class="num">{cells().lag}</td>
                    <td class="num">{cells().gain}</td>
                    <td class="num">{cells().lufs}</td>
                    <td class="num">{cells().tp}</td>
                    <td class="num">{cells().rms}</td>
                    <td class="num">{cells().residual}</td>
                    <td class="num">{cells().corr}</td>
                  </tr>
                );
              }}
            </For>
          </tbody>
        </table>
      </div>
      <Show when={shownAdvisories(r()).length > 0}>
        <ul class="advisories">
          <For each={shownAdvisories(r())}>{(adv) => <li>{adv.message}</li>}</For>
        </ul>
      </Show>
    </div>
  );
}
