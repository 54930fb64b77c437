// How the page looks: the theme (a stored choice, or the system's when there is none) and the
// language of every text. This is the one place that writes the document's root element
// (its `lang` and `data-theme`), which is handed in, so the rules run and are tested without
// a page. The language itself lives in the string table's signal, which every t() follows.
import { docLang, chooseLanguage, setLang, t, type Lang } from "../i18n";
import { menuLabels, type MenuLabels } from "../lib/menu";
import { KEYS, read, readTheme, write, type Store, type Theme } from "../lib/storage";
import { Observable } from "../lib/observable";

/** The part of the document's root element the appearance writes. */
export interface RootElement {
  lang: string;
  setAttribute(name: string, value: string): void;
  removeAttribute(name: string): void;
}

export interface AppearanceClient {
  /**
   * Relabels the native menu; rejects in a host without one. `lang` is the document
   * language ("zh-Hant", not the table's "zh"), the one code the window knows the page by.
   */
  applyMenu(labels: MenuLabels, lang: string): Promise<unknown>;
}

export interface AppearanceState {
  /** The stored choice; null follows the system. */
  theme: Theme | null;
  systemDark: boolean;
  lang: Lang;
}

export function effectiveTheme(s: AppearanceState): Theme {
  return s.theme ?? (s.systemDark ? "dark" : "light");
}

export class AppearanceController extends Observable<AppearanceState> {
  constructor(
    private readonly client: AppearanceClient,
    private readonly root: RootElement,
    private readonly env: { systemLanguage?: string; systemDark?: boolean; store?: Store | null } = {},
  ) {
    super({ theme: readTheme(env.store), systemDark: env.systemDark ?? false, lang: "en" });
  }

  /** At start: the stored language, else the system's, on the string table and the root. */
  loadLanguage(): void {
    this.showLanguage(chooseLanguage(read(KEYS.lang, this.env.store), this.env.systemLanguage ?? ""));
  }

  /** The user's choice of language: kept for the next start, and the native menu follows. */
  chooseLanguage(code: Lang): void {
    this.showLanguage(code);
    write(KEYS.lang, code, this.env.store);
    void this.applyMenu();
  }

  /** Sends the menu's labels in the current language; a host without a native menu is no error. */
  applyMenu(): Promise<void> {
    return this.client.applyMenu(menuLabels(t), docLang(this.state.lang)).then(
      () => undefined,
      () => undefined,
    );
  }

  /** A theme, or null to follow the system; kept for the next start. */
  chooseTheme(choice: Theme | null): void {
    if (choice) this.root.setAttribute("data-theme", choice);
    else this.root.removeAttribute("data-theme");
    write(KEYS.theme, choice, this.env.store);
    this.update({ theme: choice });
  }

  toggleTheme(): void {
    this.chooseTheme(effectiveTheme(this.state) === "dark" ? "light" : "dark");
  }

  setSystemDark(dark: boolean): void {
    if (dark !== this.state.systemDark) this.update({ systemDark: dark });
  }

  private showLanguage(code: Lang): void {
    setLang(code);
    this.root.lang = docLang(code);
    this.update({ lang: code });
  }
}
