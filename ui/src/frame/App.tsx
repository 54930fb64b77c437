// The frame: background layer, top bar, notice strips, tab bar, the five tab hosts and the
// overlays. It owns the start-up sequence and the host subscriptions.
import { For, Show, createEffect, createMemo, createSignal, on, onCleanup, onMount } from "solid-js";
import { t } from "../i18n";
import { useFields } from "../lib/fields";
import { setInputMode, trackInputMode } from "../lib/inputMode";
import { keepKatakanaWords } from "../lib/japaneseWords";
import { isMenuId } from "../lib/menu";
import { groupSpecs } from "../lib/specs";
import type { Unlisten } from "../shell";
import { BrandMark, Icon } from "../components/Icons";
import { LanguageSelect } from "../components/LanguageSelect";
import { QcScreen } from "../tabs/qc/QcScreen";
import type { QcInputs } from "../tabs/qc/inputs";
import { EncodeScreen } from "../tabs/encode/EncodeScreen";
import { ShipScreen } from "../tabs/ship/ShipScreen";
import { StereoScreen } from "../tabs/stereo/StereoScreen";
import { AlbumScreen } from "../tabs/album/AlbumScreen";
import { StripNoticeBar } from "../strip/StripViews";
import { QcElsewhere } from "./QcElsewhere";
import { TourOverlay } from "../tour/TourOverlay";
import { BackgroundLayer } from "../settings/BackgroundLayer";
import { SettingsDialog } from "../settings/SettingsDialog";
import { ReportDraft } from "../settings/ReportDraft";
import { UpdateBanner } from "../settings/UpdateBanner";
import { useController } from "../lib/useController";
import { canExport } from "../state/qc";
import { effectiveTheme } from "../state/appearance";
import { TABS, type Tab } from "../state/ui";
import type { Frame } from "./createFrame";
import type { Key } from "../i18n/en";

const TAB_KEYS: Record<Tab, Key> = {
  qc: "tab.qc",
  encode: "tab.encode",
  ship: "tab.ship",
  stereo: "tab.stereo",
  album: "tab.album",
};

export function App(props: { frame: Frame }) {
  const { backend, appearance, ui, qc, strip, settings, tour, menu } = props.frame;
  const q = useFields(qc);
  const u = useFields(ui);
  const look = useController(appearance);
  const theme = createMemo(() => effectiveTheme(look()));
  const background = useController(settings.background);
  const qcInputs: QcInputs = { qc, state: q, dragging: u.dragging, tab: u.tab, strip };
  const subscriptions: Unlisten[] = [];
  const [ready, setReady] = createSignal(false);

  onMount(async () => {
    appearance.chooseTheme(appearance.state.theme);
    onCleanup(trackInputMode(document.documentElement, window));
    onCleanup(keepKatakanaWords(document.body, () => document.documentElement.lang === "ja"));
    const media = window.matchMedia?.("(prefers-color-scheme: dark)");
    if (media) {
      appearance.setSystemDark(media.matches);
      const onChange = (e: MediaQueryListEvent) => appearance.setSystemDark(e.matches);
      media.addEventListener("change", onChange);
      onCleanup(() => media.removeEventListener("change", onChange));
    }
    void appearance.applyMenu();
    onCleanup(settings.start());
    // Drops are taken only once the target list has been answered (or has failed), so a
    // drop never checks against a target that is about to change.
    await qc.loadSpecs();
    subscriptions.push(
      await backend.window.onDragDrop((e) => {
        // A drag from the desktop is the pointer's, though the page sees no pointer event.
        if (e.type !== "leave") setInputMode(document.documentElement, "pointer");
        if (e.type === "enter" || e.type === "over") ui.setDragging(true);
        else if (e.type === "leave") ui.setDragging(false);
        else props.frame.drop(e.paths);
      }),
    );
    subscriptions.push(await backend.window.onMenu((id) => isMenuId(id) && menu[id]()));
    setReady(true);
  });
  onCleanup(() => subscriptions.forEach((off) => off()));

  // The tab list is one stop for Tab; the arrow keys, Home and End move between the tabs and
  // show the one they reach.
  const onTabKey = (e: KeyboardEvent) => {
    const step = { ArrowRight: 1, ArrowLeft: -1, Home: -TABS.length, End: TABS.length }[e.key];
    if (step === undefined) return;
    e.preventDefault();
    const at = TABS.indexOf(ui.state.tab);
    const next =
      e.key === "Home" ? 0 : e.key === "End" ? TABS.length - 1 : (at + step + TABS.length) % TABS.length;
    ui.setTab(TABS[next]);
    document.getElementById(`tab-${TABS[next]}`)?.focus();
  };

  // The header's export writes the QC tab's report; beside the Stereo and Album tabs' own
  // export buttons it says whose report it is.
  const exportLabel = () =>
    q.exporting() ? t("work.exporting") : u.tab() === "stereo" || u.tab() === "album" ? t("ctl.exportQcReport") : t("ctl.exportReport");

  // Another tab starts at the top.
  createEffect(on(u.tab, () => window.scrollTo?.(0, 0), { defer: true }));

  return (
    <div
      class="app"
      classList={{ dragging: u.dragging() }}
      data-ready={ready() ? "" : undefined}
      data-custom-bg={background().image ? "" : undefined}
    >
      <BackgroundLayer background={settings.background} theme={theme} />
      <header class="topbar">
        <button class="brand" type="button" title={t("ctl.home")} aria-label={t("ctl.home")} onClick={() => qc.goHome()}>
          <BrandMark />
          <span class="edition">QC</span>
          <span class="subtitle">{t("brand.sub")}</span>
        </button>
        <div class="controls">
          <select
            class="spec-select"
            data-tour="qc-spec"
            aria-label={t("a11y.spec")}
            value={q.selectedSpec()}
            onChange={(e) => qc.chooseSpec(e.currentTarget.value)}
          >
            <For each={groupSpecs(q.specs())}>
              {(g) => (
                <optgroup label={t(`specGroup.${g.group}` as Key)}>
                  <For each={g.rows}>
                    {(row) => (
                      <option value={row.id} selected={row.id === q.selectedSpec()}>
                        {row.name}
                      </option>
                    )}
                  </For>
                </optgroup>
              )}
            </For>
          </select>
          <LanguageSelect class="lang-select" labels="short" onChoose={(code) => appearance.chooseLanguage(code)} />
          <Show when={canExport({ analysis: q.analysis(), batchRows: q.batchRows(), busy: q.busy() })}>
            <button
              class="btn primary export"
              type="button"
              data-tour={q.analysis() ? "qc-export" : undefined}
              title={exportLabel()}
              aria-label={exportLabel()}
              aria-busy={q.exporting()}
              disabled={q.exporting()}
              onClick={() => void qc.exportReport()}
            >
              <Icon.export />
              <span class="label">{exportLabel()}</span>
            </button>
          </Show>
          <button
            class="icon-btn"
            type="button"
            title={t("ctl.tutorial")}
            aria-label={t("ctl.tutorial")}
            onClick={menu["help-tutorial"]}
          >
            <Icon.help />
          </button>
          <button
            class="icon-btn"
            type="button"
            title={t("ctl.settings")}
            aria-label={t("ctl.settings")}
            onClick={menu.settings}
          >
            <Icon.gear />
          </button>
          <button
            class="icon-btn theme-toggle"
            type="button"
            title={t("ctl.toggleTheme")}
            aria-label={t("ctl.toggleThemeAria")}
            onClick={menu["toggle-theme"]}
          >
            <Show when={theme() === "dark"} fallback={<Icon.moon />}>
              <Icon.sun />
            </Show>
          </button>
        </div>
      </header>
      <div class="notices">
        <UpdateBanner updates={settings.updates} openUrl={backend.window.openUrl} />
        <StripNoticeBar seen={{ currentPath: q.currentPath, tab: u.tab, analysis: q.analysis, busy: q.busy }} flow={strip} />
        <QcElsewhere qc={q} tab={u.tab} showQc={() => ui.setTab("qc")} />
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
              classList={{ active: u.tab() === id }}
              aria-selected={u.tab() === id}
              tabIndex={u.tab() === id ? 0 : -1}
              onClick={() => ui.setTab(id)}
            >
              {t(TAB_KEYS[id])}
            </button>
          )}
        </For>
      </nav>
      <main class="main">
        <div class="host" role="tabpanel" id="panel-encode" aria-labelledby="tab-encode" hidden={u.tab() !== "encode"}>
          <EncodeScreen client={backend.encode} pickFile={props.frame.pickFile} qc={q} onResult={tour.setEncodeResult} />
        </div>
        <div class="host" role="tabpanel" id="panel-ship" aria-labelledby="tab-ship" hidden={u.tab() !== "ship"}>
          <ShipScreen client={backend.ship} pickFolder={props.frame.pickFolder} qc={q} onPlan={tour.setPlan} />
        </div>
        <Show when={u.tab() === "qc"}>
          <div class="host" role="tabpanel" id="panel-qc" aria-labelledby="tab-qc">
            <QcScreen {...qcInputs} />
          </div>
        </Show>
        <div class="host" role="tabpanel" id="panel-stereo" aria-labelledby="tab-stereo" hidden={u.tab() !== "stereo"}>
          <StereoScreen client={backend.stereo} pickFile={props.frame.pickFile} ui={u} />
        </div>
        <div class="host" role="tabpanel" id="panel-album" aria-labelledby="tab-album" hidden={u.tab() !== "album"}>
          <AlbumScreen client={backend.album} pickFolder={props.frame.pickFolder} ui={u} />
        </div>
      </main>
      <Show when={u.settingsOpen()}>
        <SettingsDialog settings={settings} appearance={appearance} close={() => ui.setSettingsOpen(false)} replayTutorial={menu["help-tutorial"]} />
      </Show>
      <Show when={settings.draft()}>{(d) => <ReportDraft draft={d()} close={settings.closeDraft} />}</Show>
      <TourOverlay tour={tour} hidden={u.settingsOpen} busy={q.busy} />
    </div>
  );
}
