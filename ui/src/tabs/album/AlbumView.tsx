// The Album screen: drop zone, progress while measuring, the comparison table with its
// reference select, and the skipped files.
import { For, Show, createEffect, on } from "solid-js";
import { t } from "../../i18n";
import { dash } from "../../lib/format";
import { fileName } from "../../lib/paths";
import type { HandOff } from "../../state/ui";
import { BusyCard } from "../../components/BusyCard";
import { DropCard } from "../../components/DropCard";
import { ErrorLine } from "../../components/ErrorLine";
import { Pill } from "../../components/Pill";
import { useController } from "../../lib/useController";
import { progressFraction } from "../../lib/runs";
import { AlbumController, type AlbumClient, type AlbumProgress, type AlbumSkipped, type AlbumTable } from "./controller";
import { headline, referenceOptions, rowCells, tableNote, toleranceText } from "./text";

export interface AlbumViewProps {
  client: AlbumClient;
  pickFolder: () => Promise<string | null>;
  handOff: () => HandOff | null;
  /** A drag is over the window: the drop zone lights up. */
  dragging?: () => boolean;
}

export function AlbumView(props: AlbumViewProps) {
  const c = new AlbumController(props.client);
  const s = useController(c);
  createEffect(on(props.handOff, (h) => h && void c.measure(h.path)));

  const choose = async () => {
    const dir = await props.pickFolder();
    if (dir) void c.measure(dir);
  };
  const fraction = () => progressFraction(s().progress);

  return (
    <section class="screen album" aria-label={t("tab.album")}>
      <ErrorLine text={s().error} />
      <Show when={s().measuring}>
        <BusyCard fraction={fraction()}>
          {fileName(s().folder ?? "")} · {t("al.measuring")}
          <Show when={s().progress}>{(p) => <>{` ${p().done}/${p().total} · ${p().current}`}</>}</Show>
        </BusyCard>
      </Show>
      <Show when={!s().table && !s().measuring}>
        <DropCard title={t("al.dropTitle")} sub={t("al.measureOnly")} action={t("al.chooseFolder")} dragging={props.dragging} onChoose={() => void choose()} />
      </Show>
      <Show when={s().table}>
        {(table) => (
          <div class="card screen-card">
            <div class="screen-head">
              <h2 class="card-title display">{t("tab.album")}</h2>
              <span class="file" title={s().folder ?? ""}>
                {fileName(s().folder ?? "")}
              </span>
            </div>
            <p class="headline">{headline(table())}</p>
            <Show when={tableNote(table())}>{(note) => <p class="dim small">{note()}</p>}</Show>
            <div class="reference-line">
              <label>
                <span class="label">{t("al.ref.label")}</span>
                <select
                  class="reference-select"
                  value={s().reference === null ? "median" : String(s().reference)}
                  onChange={(e) => {
                    const v = e.currentTarget.value;
                    void c.chooseReference(v === "median" ? null : Number(v));
                  }}
                >
                  <For each={referenceOptions(table())}>
                    {(o) => (
                      <option value={o.value} selected={o.value === (s().reference === null ? "median" : String(s().reference))}>
                        {o.label}
                      </option>
                    )}
                  </For>
                </select>
              </label>
              <span>{t("al.refDelta", { v: dash(table().reference_delta_db, 1, true) })}</span>
              <span>{t("al.tolerance", { tol: toleranceText(table()) })}</span>
              <Show when={table().tolerance_provisional}>
                <span class="tag">{t("al.provisional")}</span>
              </Show>
            </div>
            <div class="table-wrap">
              <table class="data-table album-rows">
                <thead>
                  <tr>
                    <th class="num">{t("al.th.no")}</th>
                    <th>{t("al.th.track")}</th>
                    <th class="num">{t("al.th.stereo")}</th>
                    <th class="num">{t("al.th.atmos")}</th>
                    <th class="num">{t("al.th.delta")}</th>
                    <th class="num">{t("al.th.deviation")}</th>
                    <th>{t("al.th.status")}</th>
                    <th>{t("al.th.note")}</th>
                  </tr>
                </thead>
                <tbody>
                  <For each={table().rows ?? []}>
                    {(r) => {
                      const cells = rowCells(r);
                      return (
                        <tr>
                          <td class="num">{cells.no}</td>
                          <td class="strong wrap">{cells.title}</td>
                          <td class="num">{cells.stereo}</td>
                          <td class="num">
                            {cells.atmos}
                            <Show when={cells.basis}>
                              <span class="tag">{cells.basis}</span>
                            </Show>
                          </td>
                          <td class="num">{cells.delta}</td>
                          <td class="num">{cells.deviation}</td>
                          <td>
                            <Pill status={cells.status} text={cells.pill} />
                          </td>
                          <td class="dim small wrap">{cells.note}</td>
                        </tr>
                      );
                    }}
                  </For>
                </tbody>
              </table>
            </div>
            <Show when={s().skipped.length > 0}>
              <details class="skipped">
                <summary>{t("al.skipped")}</summary>
                <ul>
                  <For each={s().skipped}>
                    {(k) => (
                      <li>
                        <span class="strong">{k.name}</span> <span class="dim">{k.reason}</span>
                      </li>
                    )}
                  </For>
                </ul>
              </details>
            </Show>
            {/* Beside the button that made it: the page may be scrolled down to it. */}
            <Show when={s().note}>
              <p class="note-line wrap">{s().note}</p>
            </Show>
            <div class="footer">
              <button type="button" class="btn primary" disabled={s().exporting} onClick={() => void c.exportReport()}>
                {t("ctl.exportReport")}
              </button>
              <button type="button" class="btn" onClick={() => void choose()}>
                {t("al.another")}
              </button>
            </div>
          </div>
        )}
      </Show>
    </section>
  );
}
