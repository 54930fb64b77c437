import { For, Show } from "solid-js";
import { t } from "../../i18n";
import { num, truePeakText } from "../../lib/format";
import { statusClass } from "../../lib/verdict";
import type { BatchEntry } from "../../analysis";
import type { AppState } from "../../frame/store";
import { Pill } from "../../components/Pill";
import { batchCounts, entryStatus } from "./model";

function detail(e: BatchEntry): string {
  if (e.error != null) return e.error;
  const p = e.analysis?.probe;
  if (!p) return "n/a";
  return `${p.channels ?? "n/a"}ch · ${p.beds?.length ?? 0}bed/${p.objects?.length ?? 0}obj`;
}

export function BatchTable(props: { app: AppState; rows: BatchEntry[] }) {
  const counts = () => batchCounts(props.rows);
  return (
    <div class="batch card">
      <Show when={props.app.errorText()}>
        <p class="error-line" role="alert">
          {props.app.errorText()}
        </p>
      </Show>
      <h2 class="card-title">
        {t("batch.batch")} · {props.rows.length} {t("batch.files")}
      </h2>
      <div class="batch-rows" role="list">
        <For each={props.rows}>
          {(row) => {
            const status = entryStatus(row);
            const lufs = row.analysis?.loudness?.integrated_lufs;
            const tp = row.analysis?.loudness?.true_peak_dbtp;
            const openable = !!row.analysis && !!row.path;
            return (
              <div
                role="listitem"
                class={`batch-row tint ${statusClass(status)}`}
                classList={{ openable }}
                tabIndex={openable ? 0 : undefined}
                onClick={() => openable && props.app.openBatchRow(row)}
                onKeyDown={(e) => openable && e.key === "Enter" && props.app.openBatchRow(row)}
              >
                <Pill status={status} />
                <span class="name" title={row.path ?? undefined}>
                  {row.name}
                </span>
                <span class="detail" classList={{ error: row.error != null }}>
                  {detail(row)}
                </span>
                <Show when={row.error == null}>
                  <span class="num">{typeof lufs === "number" ? num(lufs, 1, "LUFS") : ""}</span>
                  <span class="num">
                    {typeof tp === "number" ? truePeakText(tp, row.analysis?.loudness?.basis) : ""}
                  </span>
                </Show>
              </div>
            );
          }}
        </For>
      </div>
      <p class="summary">
        {counts().pass} {t("batch.pass")} · {counts().warn} {t("batch.warn")} · {counts().fail} {t("batch.fail")}
      </p>
    </div>
  );
}
