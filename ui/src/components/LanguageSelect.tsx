// The language select: the top bar shows the short labels, the settings dialog the full ones.
import { For } from "solid-js";
import { LANGUAGES, isLang, lang, t, type Lang } from "../i18n";

export function LanguageSelect(props: { class: string; labels: "short" | "label"; onChoose: (code: Lang) => void }) {
  return (
    <select
      class={props.class}
      title={t("settings.language")}
      aria-label={t("settings.language")}
      value={lang()}
      onChange={(e) => isLang(e.currentTarget.value) && props.onChoose(e.currentTarget.value)}
    >
      <For each={LANGUAGES}>
        {(l) => (
          <option value={l.code} selected={l.code === lang()}>
            {l[props.labels]}
          </option>
        )}
      </For>
    </select>
  );
}
