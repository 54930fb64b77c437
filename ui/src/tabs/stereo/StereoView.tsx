// The Stereo screen: drop zone, measuring line, result card with the platform table.
import { For, Show, createEffect, on } from "solid-js";
import { lang, t } from "../../i18n";
import { dash } from "../../lib/format";
import { fileName } from "../../lib/paths";
import type { HandOff } from "../../state/ui";
import type { DialogFilter } from "../../shell";
import { BusyCard } from "../../components/BusyCard";
import { DropCard } from "../../components/DropCard";
import { ErrorLine } from "../../components/ErrorLine";
import { Pill } from "../../components/Pill";
import { UnitText } from "../../components/UnitText";
import { useController } from "../../lib/useController";
import { StereoController, type StereoClient, type StereoMeasurement } from "./controller";
import { headline, platformCells } from "./text";

export interface StereoViewProps {
  client: StereoClient;
  pickFile: (filters: DialogFilter[]) => Promise<string | null>;
  handOff: () => HandOff | null;
  /** A drag is over the window: the drop zone lights up. */
  dragging?: () => boolean;
}

export function StereoView(props: StereoViewProps) {
  const c = new StereoController(props.client);
  const s = useController(c);
  createEffect(on(props.handOff, (h) => h && void c.measure(h.path), { defer: false }));

  const choose = async () => {
    const path = await props.pickFile([{ name: t("st.filterWav"), extensions: ["wav", "bwf", "w64"] }]);
    if (path) void c.measure(path);
  };

  return (
    <section class="screen stereo" aria-label={t("tab.stereo")}>
      <ErrorLine text={s().error} />
      <Show when={s().measuring}>
        <BusyCard>
          {fileName(s().path ?? "")} · {t("st.measuring")}
        </BusyCard>
      </Show>
      <Show when={!s().result && !s().measuring}>
        <DropCard title={t("st.dropTitle")} sub={t("st.measureOnly")} action={t("dz.choose")} dragging={props.dragging} onChoose={() => void choose()} />
      </Show>
      <Show when={s().result}>{(m) => <StereoResult m={m()} note={s().note} exporting={s().exporting} onExport={() => void c.exportReport()} onAnother={() => void choose()} />}</Show>
    </section>
  );
}

function StereoResult(props: { m: StereoMeasurement; note: string | null; exporting: boolean; onExport: () => void; onAnother: () => void }) {
  const m = () => props.m;
  return (
    <div class="card screen-card">
      <div class="screen-head">
        <h2 class="card-title display">{t("tab.stereo")}</h2>
        <span class="file" title={m().file_name}>
          {m().file_name}
        </span>
      </div>
      <For each={headline(m())}>{(line) => <p class="headline"><UnitText text={line} /></p>}</For>
      <div class="tiles">
        <Tile label={t("meter.integrated")} value={dash(m().integrated_lufs)} unit="LUFS" />
        <Tile label={t("meter.lra")} value={dash(m().loudness_range_lu)} unit="LU" />
        <Tile label={t("meter.truePeak")} value={dash(m().true_peak_dbtp)} unit="dBTP" />
        <Tile label={t("meter.samplePeak")} value={dash(m().sample_peak_dbfs)} unit="dBFS" />
      </div>
      {/* The measurement's one basis, in the page's words; the back end's own line under the pointer. */}
      <Show when={m().basis_note}>
        <p class="dim small basis-note" title={m().basis_note ?? undefined}>
          {t("st.basisNote")}
        </p>
      </Show>
      <Show when={m().integrated_lufs !== null && m().integrated_lufs !== undefined}>
        <div class="table-wrap">
          <table class="data-table platforms">
            <thead>
              <tr>
                <th>{t("st.th.platform")}</th>
                <th>{t("st.th.reference")}</th>
                <th>{t("st.th.adjust")}</th>
                <th>{t("st.th.afterTp")}</th>
                <th>{t("st.th.advice")}</th>
                <th>{t("st.th.source")}</th>
              </tr>
            </thead>
            <tbody>
              {/* Each row's texts are made once, in the language of the moment: a change of
                  language draws the rows again. */}
              <Show when={lang()} keyed>
                {(_lang) => (
              <For each={m().platforms ?? []}>
                {(p) => {
                  const cells = platformCells(p, m().true_peak_dbtp);
                  return (
                    <tr data-platform={p.id}>
                      <td>
                        <div class="strong">{cells.name}</div>
                        <div class="dim small"><UnitText text={cells.kind} /></div>
                      </td>
                      <Show
                        when={!cells.merged}
                        fallback={
                          <td colSpan={4} class="dim">
                            {cells.merged}
                          </td>
                        }
                      >
                        <td class="num">
                          <UnitText text={cells.reference} />
                          <Show when={cells.referenceTag}>
                            {(tag) => (
                              <span class={`tag ${tag().within ? "pass" : "warn"}`}>
                                {/* One child, so that the tag's flex box sets the text as one line box. */}
                                <span>
                                  <UnitText text={tag().text} />
                                </span>
                              </span>
                            )}
                          </Show>
                        </td>
                        <td class="num">
                          <UnitText text={cells.adjustment} />
                          <Show when={cells.adjustmentTag}>
                            <div class="dim small wrap"><UnitText text={cells.adjustmentTag!} /></div>
                          </Show>
                        </td>
                        <td class="num">
                          <UnitText text={cells.after} />
                          <Show when={cells.afterNote}>
                            <div class="dim small"><UnitText text={cells.afterNote!} /></div>
                          </Show>
                        </td>
                        <td class="num">
                          <UnitText text={cells.advice} />
                          <Show when={cells.overAdvice}>
                            <Pill status="Fail" text={t("st.adviceOver")} />
                          </Show>
                        </td>
                      </Show>
                      <td class="small">
                        {/* A host name is one long word: cut with its full text as the tooltip, never broken. */}
                        <div class="cut" title={cells.host}>
                          {cells.host}
                        </div>
                        <div class="dim">{cells.verifiedOn}</div>
                      </td>
                    </tr>
                  );
                }}
              </For>
                )}
              </Show>
            </tbody>
          </table>
        </div>
      </Show>
      {/* Beside the button that made it: the page may be scrolled down to it. */}
      <Show when={props.note}>
        <p class="note-line wrap">{props.note}</p>
      </Show>
      <div class="footer">
        <button type="button" class="btn primary" disabled={props.exporting} onClick={props.onExport}>
          {t("ctl.exportReport")}
        </button>
        <button type="button" class="btn" onClick={props.onAnother}>
          {t("st.another")}
        </button>
      </div>
    </div>
  );
}

export function Tile(props: { label: string; value: string; unit: string }) {
  return (
    <div class="meter tile">
      <span class="label">{props.label}</span>
      <span class="value">
        {props.value} <small>{props.unit}</small>
      </span>
    </div>
  );
}
