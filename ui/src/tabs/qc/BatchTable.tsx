import { For, Show, onMount } from "solid-js";
import { t } from "../../i18n";
import { num, truePeakText } from "../../lib/format";
import { statusClass } from "../../lib/verdict";
import type { BatchEntry } from "../../analysis";
import { ErrorLine } from "../../components/ErrorLine";
import { Pill } from "../../components/Pill";
import { batchCounts, entryStatus } from "./model";
import { RunStatus } from "./RunStatus";
import type { QcInputs } from "./inputs";

function detail(e: BatchEntry): string {
  if (e.error != null) return e.error;
  const p = e.analysis?.probe;
  if (!p) return "n/a";
  return `${p.channels ?? "n/a"}ch · ${p.beds?.length ?? 0}bed/${p.objects?.length ?? 0}obj`;
}

/** Where the list stood when a row was opened, so "Back to folder" returns to that row. */
interface Place {
  scrollTop: number;
  row: number;
}
const places = new WeakMap<BatchEntry[], Place>();

const scroller = () => document.querySelector<HTMLElement>(".main");

export function BatchTable(props: QcInputs & { rows: BatchEntry[] }) {
  const counts = () => batchCounts(props.rows);
  let table: HTMLTableElement | undefined;

  function open(row: BatchEntry, index: number): void {
    const main = scroller();
    places.set(props.rows, { scrollTop: main?.scrollTop ?? 0, row: index });
    props.qc.openBatchRow(row);
    // The card starts at its head, not where the row sat in the list.
    if (main) main.scrollTop = 0;
  }

  onMount(() => {
    const place = places.get(props.rows);
    if (!place) return;
    const main = scroller();
    if (main) main.scrollTop = place.scrollTop;
    table?.querySelector<HTMLButtonElement>(`tr[data-row="${place.row}"] button.row-open`)?.focus({ preventScroll: true });
  });

  return (
    <div class="batch card">
      <RunStatus {...props} />
      <ErrorLine text={props.state.error()} />
      <h2 class="card-title">
        {t("batch.batch")} · {t("batch.files", { n: props.rows.length })}
      </h2>
      <Show when={props.rows.length > 0} fallback={<p class="batch-empty dim">{t("view.batchEmpty")}</p>}>
        <table class="batch-table" ref={table}>
          <thead>
            <tr>
              <th class="status">{t("th.status")}</th>
              <th class="name">{t("th.file")}</th>
              <th class="detail">{t("th.details")}</th>
              <th class="num">{t("th.integrated")}</th>
              <th class="num">{t("th.truePeak")}</th>
            </tr>
          </thead>
          <tbody>
            <For each={props.rows}>
              {(row, index) => {
                const status = entryStatus(row);
                const lufs = row.analysis?.loudness?.integrated_lufs;
                const tp = row.analysis?.loudness?.true_peak_dbtp;
                const openable = !!row.analysis && !!row.path;
                return (
                  <tr
                    class={`batch-row tint ${statusClass(status)}${openable ? " openable" : ""}`}
                    data-row={index()}
                    onClick={() => openable && open(row, index())}
                  >
                    <td class="status">
                      <Pill status={status} />
                    </td>
                    <td class="name">
                      {/* The file name is the row's control: a button, so it is announced and reached as one. */}
                      <Show when={openable} fallback={<span class="cut" title={row.path ?? row.name}>{row.name}</span>}>
                        <button
                          type="button"
                          class="row-open cut"
                          title={row.path ?? undefined}
                          onClick={(e) => {
                            e.stopPropagation();
                            open(row, index());
                          }}
                        >
                          {row.name}
                        </button>
                      </Show>
                    </td>
                    <Show
                      when={row.error == null}
                      fallback={
                        <td class="detail error" colSpan={3}>
                          {detail(row)}
                        </td>
                      }
                    >
                      <td class="detail">{detail(row)}</td>
                      <td class="num">{typeof lufs === "number" ? num(lufs, 1, "LUFS") : ""}</td>
                      <td class="num">{typeof tp === "number" ? truePeakText(tp, row.analysis?.loudness?.basis) : ""}</td>
                    </Show>
                  </tr>
                );
              }}
            </For>
          </tbody>
        </table>
      </Show>
      <p class="summary">
        {t("batch.pass", { n: counts().pass })} · {t("batch.warn", { n: counts().warn })} · {t("batch.fail", { n: counts().fail })}
      </p>
    </div>
  );
}
