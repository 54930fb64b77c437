// A check started while the Encode or Ship tab is shown (a drop, the menu) runs on the QC tab,
// out of sight: a strip under the top bar says so, and takes the user there on request.
import { Show, createEffect, createSignal, on } from "solid-js";
import { t } from "../i18n";
import { fileName } from "../lib/paths";
import type { AppState } from "./store";

export function QcElsewhere(props: { app: AppState }) {
  const app = props.app;
  const [subject, setSubject] = createSignal<string | null>(null);
  createEffect(
    on(
      app.busy,
      (busy) => {
        if (busy && app.tab() !== "qc") {
          const path = app.currentPath();
          setSubject(path ? fileName(path) : t("dz.folder"));
        }
      },
      { defer: true },
    ),
  );
  // Seen once the QC tab is shown; a check that ended with nothing to show says nothing.
  createEffect(on(app.tab, (tab) => tab === "qc" && setSubject(null)));
  createEffect(on(app.busy, (busy) => !busy && !app.analysis() && !app.batchRows() && !app.errorText() && setSubject(null), { defer: true }));
  return (
    <Show when={subject()}>
      {(name) => (
        <div class="notice-strip qc-elsewhere" role="status">
          <span class="text">{app.busy() ? t("view.qcChecking", { name: name() }) : t("view.qcShown", { name: name() })}</span>
          <button type="button" class="btn small" onClick={() => app.setTab("qc")}>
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
