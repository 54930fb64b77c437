// The update strip under the top bar: an offered release, the install's progress (with
// Cancel), "up to date", a failed check, a failed install with its reason in a details
// line, or an update that could not start at the last start, each with its buttons.
import { Show } from "solid-js";
import { t } from "../i18n";
import { useController } from "../lib/useController";
import { ERROR_KEYS, type UpdateController, type UpdateState } from "./update";

export const DOWNLOADS_URL = "https://tavik.app/qc/download";

export function bannerText(s: UpdateState): string {
  const v = s.answer?.version ?? "";
  const cur = s.answer?.currentVersion ?? "";
  switch (s.strip) {
    case "available":
      return t("update.available", { v, cur });
    case "installing":
      return s.fraction === null
        ? t("update.installing", { v })
        : t("update.downloading", { v, p: Math.round(s.fraction * 100) });
    case "uptodate":
      return t("update.upToDate", { cur });
    case "unreachable":
      return t("update.unreachable");
    case "error":
      if (s.errorKind === "busy" && s.busy.length > 0)
        return t("update.errBusyIn", { list: s.busy.map((tab) => t(`tab.${tab}` as const)).join(t("punct.list")) });
      return t(ERROR_KEYS[s.errorKind]);
    case "notStarted":
      return t("update.notStarted");
    default:
      return "";
  }
}

export function UpdateBanner(props: { updates: UpdateController; openUrl: (url: string) => Promise<void> }) {
  const s = useController(props.updates);
  const failed = () => s().strip === "error" || s().strip === "unreachable" || s().strip === "notStarted";
  const canInstall = () => s().strip === "available" || (s().strip === "error" && s().errorKind === "busy");
  const canDownload = () => s().strip === "unreachable" || (s().strip === "error" && s().errorKind !== "busy");
  return (
    <Show when={s().strip}>
      <div
        class="notice-strip update-strip"
        classList={{ error: failed() }}
        role={failed() ? "alert" : "status"}
        title={(s().strip === "notStarted" || (s().strip === "error" && s().errorKind === "busy") ? s().detail : s().answer?.notes) ?? undefined}
      >
        <span class="text">
          {bannerText(s())}
          {/* An update that could not start, or work that keeps the install waiting, is told in
              the page's sentence alone: the back end's own line says the same again in English
              and in its command names, so it stays under the pointer. */}
          <Show when={failed() && s().strip !== "notStarted" && s().errorKind !== "busy" && s().detail}>
            <span class="detail">{s().detail}</span>
          </Show>
        </span>
        <span class="buttons">
          <Show when={canInstall()}>
            <button type="button" class="btn small primary" onClick={() => void props.updates.install()}>
              {t("update.install")}
            </button>
          </Show>
          <Show when={s().strip === "available"}>
            <button type="button" class="btn small" onClick={() => props.updates.skip()}>
              {t("update.skip")}
            </button>
          </Show>
          <Show when={s().strip === "installing"}>
            <button type="button" class="btn small" onClick={() => props.updates.cancel()}>
              {t("update.cancel")}
            </button>
          </Show>
          <Show when={canDownload()}>
            <button type="button" class="btn small" onClick={() => void props.openUrl(DOWNLOADS_URL).catch(() => {})}>
              {t("update.download")}
            </button>
          </Show>
        </span>
        <Show when={s().strip !== "installing"}>
          <button
            type="button"
            class="icon-btn dismiss"
            aria-label={t("update.dismissAria")}
            title={t("update.dismissAria")}
            onClick={() => props.updates.dismiss()}
          >
            ×
          </button>
        </Show>
      </div>
    </Show>
  );
}
