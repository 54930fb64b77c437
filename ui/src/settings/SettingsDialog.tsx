// The settings dialog: appearance, language, background picture and its strength, the
// tutorial replay, the update mode and an immediate check, and the problem report. It exists
// only while open; everything it changes lives with the frame or in local storage.
import { For, Show, createSignal, onCleanup, onMount, type JSX } from "solid-js";
import { t } from "../i18n";
import { LanguageSelect } from "../components/LanguageSelect";
import type { Key } from "../i18n/en";
import type { AppearanceController } from "../state/appearance";
import type { BgStrength, Theme } from "../lib/storage";
import { useController } from "../lib/useController";
import type { Settings } from "./settings";
import { STRENGTHS } from "./background";
import "./settings.css";

interface Choice<V> {
  value: V;
  key: Key;
}

function Segmented<V>(props: { label: string; choices: Choice<V>[]; current: V; onChoose: (v: V) => void }) {
  return (
    <div class="segmented" role="group" aria-label={props.label}>
      <For each={props.choices}>
        {(c) => (
          <button
            type="button"
            classList={{ on: c.value === props.current }}
            aria-pressed={c.value === props.current}
            onClick={() => props.onChoose(c.value)}
          >
            {t(c.key)}
          </button>
        )}
      </For>
    </div>
  );
}

function Row(props: { label?: string; hint?: string; children: JSX.Element; class?: string }) {
  return (
    <div class={`settings-row ${props.class ?? ""}`}>
      <Show when={props.label}>
        <div class="settings-label">
          <span class="name">{props.label}</span>
          <Show when={props.hint}>
            <span class="hint">{props.hint}</span>
          </Show>
        </div>
      </Show>
      <div class="settings-controls">{props.children}</div>
    </div>
  );
}

const THEMES: Choice<Theme | null>[] = [
  { value: null, key: "settings.system" },
  { value: "light", key: "settings.light" },
  { value: "dark", key: "settings.dark" },
];
const STRENGTH_KEYS: Record<BgStrength, Key> = {
  soft: "settings.backgroundSoft",
  balanced: "settings.backgroundBalanced",
  vivid: "settings.backgroundVivid",
};
const MODES: Choice<boolean>[] = [
  { value: true, key: "settings.updatesAuto" },
  { value: false, key: "settings.updatesManual" },
];

// The dialog is modal: Tab and Shift+Tab cycle through its own controls instead of walking
// into the page behind the veil.
export function keepTabInside(e: KeyboardEvent, box: HTMLElement) {
  const focusable = [...box.querySelectorAll<HTMLElement>("button, input, select, textarea, a[href], [tabindex]")].filter(
    (el) => el.tabIndex >= 0 && !(el as HTMLButtonElement).disabled && el.getClientRects().length > 0,
  );
  if (focusable.length === 0) return;
  const first = focusable[0];
  const last = focusable[focusable.length - 1];
  const at = document.activeElement;
  const inside = at instanceof Node && box.contains(at) && at !== box;
  if (e.shiftKey && (!inside || at === first)) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && (!inside || at === last)) {
    e.preventDefault();
    first.focus();
  }
}

export interface SettingsDialogProps {
  settings: Settings;
  appearance: AppearanceController;
  close(): void;
  replayTutorial(): void;
}

export function SettingsDialog(props: SettingsDialogProps) {
  const look = useController(props.appearance);
  const bg = useController(props.settings.background);
  const [auto, setAuto] = createSignal(props.settings.updateAuto());
  let dialog: HTMLDivElement | undefined;

  const close = () => props.close();
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Escape") {
      e.preventDefault();
      close();
    } else if (e.key === "Tab" && dialog) {
      keepTabInside(e, dialog);
    }
  };
  // Focus moves into the dialog and back to where it was (the gear button) when it closes.
  const before = document.activeElement as HTMLElement | null;
  onMount(() => {
    document.addEventListener("keydown", onKey);
    dialog?.focus();
  });
  onCleanup(() => {
    document.removeEventListener("keydown", onKey);
    if (before?.isConnected) before.focus();
  });

  return (
    <div class="overlay" onClick={(e) => e.target === e.currentTarget && close()}>
      <div
        class="settings card"
        role="dialog"
        aria-modal="true"
        aria-labelledby="settings-title"
        tabIndex={-1}
        ref={dialog}
      >
        <header class="settings-head">
          <h2 id="settings-title" class="card-title">
            {t("settings.title")}
          </h2>
          <button type="button" class="icon-btn" aria-label={t("settings.done")} title={t("settings.done")} onClick={close}>
            ×
          </button>
        </header>
        <div class="settings-body">
          <Row label={t("settings.appearance")}>
            <Segmented
              label={t("settings.appearance")}
              choices={THEMES}
              current={look().theme}
              onChoose={(v) => props.appearance.chooseTheme(v)}
            />
          </Row>
          <Row label={t("settings.language")}>
            <LanguageSelect class="settings-lang" labels="label" onChoose={(code) => props.appearance.chooseLanguage(code)} />
          </Row>
          <Row label={t("settings.background")} hint={t("settings.backgroundHint")} class="background-row">
            <Show when={bg().image}>
              {(src) => <img class="thumb" src={src()} alt="" onError={() => props.settings.background.imageFailed()} />}
            </Show>
            <button
              type="button"
              class="btn small"
              disabled={bg().busy}
              onClick={() => void props.settings.background.choose()}
            >
              {bg().busy
                ? t("settings.backgroundBusy")
                : bg().image
                  ? t("settings.backgroundReplace")
                  : t("settings.backgroundChoose")}
            </button>
            <Show when={bg().image}>
              <button
                type="button"
                class="btn small"
                disabled={bg().busy}
                onClick={() => void props.settings.background.useDefault()}
              >
                {t("settings.backgroundReset")}
              </button>
            </Show>
          </Row>
          <Show when={bg().error}>
            {(key) => (
              <p class="settings-error" role="alert">
                {t(key())}
              </p>
            )}
          </Show>
          <Show when={bg().image}>
            <Row label={t("settings.backgroundStrength")}>
              <Segmented
                label={t("settings.backgroundStrength")}
                choices={STRENGTHS.map((s) => ({ value: s, key: STRENGTH_KEYS[s] }))}
                current={bg().strength}
                onChoose={(s) => props.settings.background.setStrength(s)}
              />
            </Row>
          </Show>
          <Row label={t("settings.tour")}>
            <button
              type="button"
              class="btn small"
              onClick={() => {
                close();
                props.replayTutorial();
              }}
            >
              {t("settings.tourReplay")}
            </button>
          </Row>
          <Row label={t("settings.updates")}>
            <Segmented
              label={t("settings.updates")}
              choices={MODES}
              current={auto()}
              onChoose={(v) => {
                props.settings.setUpdateAuto(v);
                setAuto(v);
              }}
            />
            <button
              type="button"
              class="btn small"
              onClick={() => {
                close();
                void props.settings.updates.check(true);
              }}
            >
              {t("settings.updatesCheck")}
            </button>
          </Row>
          <Row class="report-row">
            <button type="button" class="btn small" onClick={() => void props.settings.reportProblem()}>
              {t("menu.reportProblem")}
            </button>
          </Row>
        </div>
        <footer class="settings-foot">
          <button type="button" class="btn primary" onClick={close}>
            {t("settings.done")}
          </button>
        </footer>
      </div>
    </div>
  );
}
