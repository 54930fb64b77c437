// The problem report's draft when no mail program took it: what to do with it, and the draft
// itself, selected, ready to copy. A box of the page's own, in the page's language.
import { onCleanup, onMount } from "solid-js";
import { t } from "../i18n";
import { keepTabInside } from "./SettingsDialog";
import type { ReportDraftBox } from "./settings";

export function ReportDraft(props: { draft: ReportDraftBox; close: () => void }) {
  let box: HTMLDivElement | undefined;
  let area: HTMLTextAreaElement | undefined;
  const before = document.activeElement as HTMLElement | null;
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Escape") {
      e.preventDefault();
      props.close();
    } else if (e.key === "Tab" && box) {
      keepTabInside(e, box);
    }
  };
  onMount(() => {
    document.addEventListener("keydown", onKey);
    area?.focus();
    area?.select();
  });
  onCleanup(() => {
    document.removeEventListener("keydown", onKey);
    if (before?.isConnected) before.focus();
  });
  return (
    <div class="overlay" onClick={(e) => e.target === e.currentTarget && props.close()}>
      <div class="settings report-draft card" role="dialog" aria-modal="true" aria-labelledby="report-draft-title" ref={box}>
        <header class="settings-head">
          <h2 id="report-draft-title" class="card-title">
            {t("bugReport.title")}
          </h2>
        </header>
        <div class="settings-body">
          <p class="draft-message">{props.draft.message}</p>
          <textarea class="draft-text" readOnly rows={12} aria-label={t("bugReport.title")} ref={area} value={props.draft.text} />
        </div>
        <footer class="settings-foot">
          <button type="button" class="btn primary" onClick={() => props.close()}>
            {t("settings.done")}
          </button>
        </footer>
      </div>
    </div>
  );
}
