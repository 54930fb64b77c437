// The frame: background layer, top bar, notice strips, tab bar, the five tab hosts and the
// overlays. It owns the start-up sequence and the host subscriptions.
import { For, Show, createEffect, createSignal, on, onCleanup, onMount } from "solid-js";
import { t } from "../i18n";
import { isMenuId } from "../lib/menu";
import { groupSpecs } from "../lib/specs";
import type { Backend } from "../backend";
import type { Unlisten } from "../shell";
import { BrandMark, Icon } from "../components/Icons";
import { LanguageSelect } from "../components/LanguageSelect";
import { QcScreen } from "../tabs/qc/QcScreen";
import { EncodeScreen } from "../tabs/encode/EncodeScreen";
import { ShipScreen } from "../tabs/ship/ShipScreen";
import { StereoScreen } from "../tabs/stereo/StereoScreen";
import { AlbumScreen } from "../tabs/album/AlbumScreen";
import { attachStripFlow } from "../strip/attach";
import { StripNoticeBar } from "../strip/StripViews";
import { QcElsewhere } from "./QcElsewhere";
import { TourOverlay } from "../tour/TourOverlay";
import { attachSettings } from "../settings/attach";
import { BackgroundLayer } from "../settings/BackgroundLayer";
import { SettingsDialog } from "../settings/SettingsDialog";
import { UpdateBanner } from "../settings/UpdateBanner";
import { useController } from "../lib/useController";
import { TABS, type AppState, type Tab } from "./store";
import type { Key } from "../i18n/en";

const TAB_KEYS: Record<Tab, Key> = {
  qc: "tab.qc",
  encode: "tab.encode",
  ship: "tab.ship",
  stereo: "tab.stereo",
  album: "tab.album",
};

export function App(props: { app: AppState; backend: Backend }) {
  const app = props.app;
  const subscriptions: Unlisten[] = [];
  const [ready, setReady] = createSignal(false);
  const strip = attachStripFlow(app, props.backend.strip);
  const settings = attachSettings(app, props.backend.settings);
  const background = useController(settings.background);

  onMount(async () => {
    app.applyTheme(app.themeChoice());
    const media = window.matchMedia?.("(prefers-color-scheme: dark)");
    if (media) {
      app.setSystemDark(media.matches);
      const onChange = (e: MediaQueryListEvent) => app.setSystemDark(e.matches);
      media.addEventListener("change", onChange);
      onCleanup(() => media.removeEventListener("change", onChange));
    }
    void app.applyMenu();
    onCleanup(settings.start());
    // Drops are taken only once the target list has been answered (or has failed), so a
    // drop never checks against a target that is about to change.
    await app.loadSpecs();
    subscriptions.push(
      await props.backend.window.onDragDrop((e) => {
        if (e.type === "enter" || e.type === "over") app.setDragging(true);
        else if (e.type === "leave") app.setDragging(false);
        else void app.onDrop(e.paths);
      }),
    );
    subscriptions.push(await props.backend.window.onMenu((id) => isMenuId(id) && app.onMenu(id)));
    setReady(true);
  });
  onCleanup(() => subscriptions.forEach((off) => off()));

  // The tab list is one stop for Tab; the arrow keys, Home and End move between the tabs and
  // show the one they reach.
  const onTabKey = (e: KeyboardEvent) => {
    const step = { ArrowRight: 1, ArrowLeft: -1, Home: -TABS.length, End: TABS.length }[e.key];
    if (step === undefined) return;
    e.preventDefault();
    const at = TABS.indexOf(app.tab());
    const next =
      e.key === "Home" ? 0 : e.key === "End" ? TABS.length - 1 : (at + step + TABS.length) % TABS.length;
    app.setTab(TABS[next]);
    document.getElementById(`tab-${TABS[next]}`)?.focus();
  };

  // Leaving the QC tab stops the QC content; the other screens stay mounted and hidden.
  createEffect(on(app.tab, () => window.scrollTo?.(0, 0), { defer: true }));

  return (
    <div
      class="app"
      classList={{ dragging: app.dragging() }}
      data-ready={ready() ? "" : undefined}
      data-custom-bg={background().image ? "" : undefined}
    >
      <BackgroundLayer background={settings.background} theme={app.effectiveTheme} />
      <header class="topbar">
        <button class="brand" type="button" title={t("ctl.home")} aria-label={t("ctl.home")} onClick={app.goHome}>
          <BrandMark />
          <span class="edition">QC</span>
          <span class="subtitle">{t("brand.sub")}</span>
        </button>
        <div class="controls">
          <select
            class="spec-select"
            data-tour="qc-spec"
            aria-label={t("a11y.spec")}
            value={app.selectedSpec()}
            onChange={(e) => app.chooseSpec(e.currentTarget.value)}
          >
            <For each={groupSpecs(app.specs())}>
              {(g) => (
                <optgroup label={t(`specGroup.${g.group}` as Key)}>
                  <For each={g.rows}>
                    {(row) => (
                      <option value={row.id} selected={row.id === app.selectedSpec()}>
                        {row.name}
                      </option>
                    )}
                  </For>
                </optgroup>
              )}
            </For>
          </select>
          <LanguageSelect class="lang-select" labels="short" onChoose={app.chooseLanguage} />
          <Show when={app.canExport()}>
            <button
              class="btn primary export"
              type="button"
              data-tour={app.analysis() ? "qc-export" : undefined}
              title={app.exporting() ? t("work.exporting") : t("ctl.exportReport")}
              aria-label={app.exporting() ? t("work.exporting") : t("ctl.exportReport")}
              aria-busy={app.exporting()}
              disabled={app.exporting()}
              onClick={() => void app.exportReport()}
            >
              <Icon.export />
              <span class="label">{app.exporting() ? t("work.exporting") : t("ctl.exportReport")}</span>
            </button>
          </Show>
          <button
            class="icon-btn"
            type="button"
            title={t("ctl.tutorial")}
            aria-label={t("ctl.tutorial")}
            onClick={() => app.menuHandlers["help-tutorial"]?.()}
          >
            <Icon.help />
          </button>
          <button
            class="icon-btn"
            type="button"
            title={t("ctl.settings")}
            aria-label={t("ctl.settings")}
            onClick={() => app.setSettingsOpen(true)}
          >
            <Icon.gear />
          </button>
          <button
            class="icon-btn theme-toggle"
            type="button"
            title={t("ctl.toggleTheme")}
            aria-label={t("ctl.toggleThemeAria")}
            onClick={app.toggleTheme}
          >
            <Show when={app.effectiveTheme() === "dark"} fallback={<Icon.moon />}>
              <Icon.sun />
            </Show>
          </button>
        </div>
      </header>
      <div class="notices">
        <UpdateBanner updates={settings.updates} openUrl={props.backend.window.openUrl} />
        <StripNoticeBar app={app} flow={strip} />
        <QcElsewhere app={app} />
      </div>
      <nav class="tabbar" role="tablist" aria-label={t("a11y.tabs")} onKeyDown={onTabKey}>
        <For each={TABS}>
          {(id) => (
            <button
              type="button"
              role="tab"
              class="tab"
              id={`tab-${id}`}
              aria-controls={`panel-${id}`}
              data-tour={id === "encode" ? "tab-encode" : id === "ship" ? "tab-ship" : undefined}
              classList={{ active: app.tab() === id }}
              aria-selected={app.tab() === id}
              tabIndex={app.tab() === id ? 0 : -1}
              onClick={() => app.setTab(id)}
            >
              {t(TAB_KEYS[id])}
            </button>
          )}
        </For>
      </nav>
      <main class="main">
        <div class="host" role="tabpanel" id="panel-encode" aria-labelledby="tab-encode" hidden={app.tab() !== "encode"}>
          <EncodeScreen app={app} client={props.backend.encode} />
        </div>
        <div class="host" role="tabpanel" id="panel-ship" aria-labelledby="tab-ship" hidden={app.tab() !== "ship"}>
          <ShipScreen app={app} client={props.backend.ship} />
        </div>
        <Show when={app.tab() === "qc"}>
          <div class="host" role="tabpanel" id="panel-qc" aria-labelledby="tab-qc">
            <QcScreen app={app} />
          </div>
        </Show>
        <div class="host" role="tabpanel" id="panel-stereo" aria-labelledby="tab-stereo" hidden={app.tab() !== "stereo"}>
          <StereoScreen app={app} client={props.backend.stereo} />
        </div>
        <div class="host" role="tabpanel" id="panel-album" aria-labelledby="tab-album" hidden={app.tab() !== "album"}>
          <AlbumScreen app={app} client={props.backend.album} />
        </div>
      </main>
      <Show when={app.settingsOpen()}>
        <SettingsDialog app={app} settings={settings} />
      </Show>
      <TourOverlay app={app} />
    </div>
  );
}
