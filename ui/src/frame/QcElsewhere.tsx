// A check started while the Encode or Ship tab is shown (a drop, the menu) runs on the QC tab,
// out of sight: a strip under the top bar says so, and takes the user there on request.
import { Show, createEffect, createSignal, on, type Accessor } from "solid-js";
import { t } from "../i18n";
import type { Fields } from "../lib/fields";
import type { QcState } from "../state/qc";
import type { Tab } from "../state/ui";

export function QcElsewhere(props: { qc: Fields<QcState>; tab: Accessor<Tab>; showQc(): void }) {
  const qc = props.qc;
  const [subject, setSubject] = createSignal<string | null>(null);
  createEffect(
    on(
      qc.busy,
      (busy) => {
        if (busy && props.tab() !== "qc") setSubject(qc.runName());
      },
      { defer: true },
    ),
  );
  // Seen once the QC tab is shown; a check that ended with nothing to show says nothing.
  createEffect(on(props.tab, (tab) => tab === "qc" && setSubject(null)));
  createEffect(on(qc.busy, (busy) => !busy && !qc.analysis() && !qc.batchRows() && !qc.error() && !qc.note() && setSubject(null), { defer: true }));
  return (
    <Show when={subject()}>
      {(name) => (
        <div class="notice-strip qc-elsewhere" role="status">
          <span class="text">{qc.busy() ? t("view.qcChecking", { name: name() }) : t("view.qcShown", { name: name() })}</span>
          <button type="button" class="btn small" onClick={() => props.showQc()}>
            {t("view.qcShow")}
          </button>
          <button type="button" class="icon-btn dismiss" aria-label={t("strip.dismissAria")} title={t("strip.dismissAria")} onClick={() => setSubject(null)}>
            ×
          </button>
        </div>
      )}
    </Show>
  );
}
