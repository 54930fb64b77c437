import { afterEach, describe, expect, it, vi } from "vitest";
import { lang, setLang } from "../../src/i18n";
import type { MenuLabels } from "../../src/lib/menu";
import { KEYS, type Store } from "../../src/lib/storage";
import { AppearanceController, effectiveTheme, type RootElement } from "../../src/state/appearance";
import { UiController } from "../../src/state/ui";
import { held, settle } from "../tabs/fakes";

class MapStore implements Store {
  readonly map = new Map<string, string>();
  getItem = (k: string) => this.map.get(k) ?? null;
  setItem = (k: string, v: string) => void this.map.set(k, v);
  removeItem = (k: string) => void this.map.delete(k);
}

class FakeRoot implements RootElement {
  lang = "";
  readonly attrs = new Map<string, string>();
  setAttribute = (n: string, v: string) => void this.attrs.set(n, v);
  removeAttribute = (n: string) => void this.attrs.delete(n);
}

function appearance(opts: { stored?: Record<string, string>; systemLanguage?: string; systemDark?: boolean; menu?: () => Promise<unknown> } = {}) {
  const store = new MapStore();
  for (const [k, v] of Object.entries(opts.stored ?? {})) store.setItem(k, v);
  const root = new FakeRoot();
  const menus: { labels: MenuLabels; lang: string }[] = [];
  const c = new AppearanceController(
    { applyMenu: (labels, l) => (menus.push({ labels, lang: l }), opts.menu ? opts.menu() : Promise.resolve(null)) },
    root,
    { systemLanguage: opts.systemLanguage, systemDark: opts.systemDark, store },
  );
  return { c, store, root, menus };
}

describe("appearance: language", () => {
  afterEach(() => setLang("en"));

  it.each([
    // stored, system language, language, document language
    [null, "de-CH", "de", "de"],
    [null, "zh-TW", "zh", "zh-Hant"],
    ["ja", "de-DE", "ja", "ja"],
    ["zh-Hans", "en-US", "cn", "zh-Hans"],
    ["xx", "pt-BR", "en", "en"],
  ])("stored %s with system %s starts in %s (document %s)", (stored, system, want, doc) => {
    const f = appearance({ stored: stored === null ? {} : { [KEYS.lang]: stored }, systemLanguage: system });
    f.c.loadLanguage();
    expect([f.c.state.lang, lang(), f.root.lang]).toEqual([want, want, doc]);
    expect(f.menus).toEqual([]);
  });

  it("a chosen language is stored, set on the root, and relabels the native menu in it", async () => {
    const f = appearance();
    f.c.loadLanguage();
    f.c.chooseLanguage("de");
    expect([lang(), f.root.lang, f.store.map.get(KEYS.lang)]).toEqual(["de", "de", "de"]);
    expect(f.menus).toHaveLength(1);
    expect(f.menus[0].lang).toBe("de");
    expect(f.menus[0].labels.file).toBe("Datei");
  });

  it("names the language to the window by the code the manual window uses too", () => {
    const f = appearance();
    f.c.loadLanguage();
    for (const code of ["zh", "cn", "ko"] as const) f.c.chooseLanguage(code);
    expect(f.menus.map((m) => m.lang)).toEqual(["zh-Hant", "zh-Hans", "ko"]);
  });

  it("a host without a native menu is no error", async () => {
    const f = appearance({ menu: () => Promise.reject("unknown command") });
    await expect(f.c.applyMenu()).resolves.toBeUndefined();
    f.c.chooseLanguage("fr");
    await settle();
    expect(f.c.state.lang).toBe("fr");
  });
});

describe("appearance: theme", () => {
  it.each([
    [null, false, "light"],
    [null, true, "dark"],
    ["light", true, "light"],
    ["dark", false, "dark"],
  ] as const)("choice %s with a dark system %s shows %s", (theme, systemDark, want) => {
    expect(effectiveTheme({ theme, systemDark, lang: "en" })).toBe(want);
  });

  it("starts from the stored choice, ignoring one that is no theme", () => {
    expect(appearance({ stored: { [KEYS.theme]: "dark" } }).c.state.theme).toBe("dark");
    expect(appearance({ stored: { [KEYS.theme]: "sepia" } }).c.state.theme).toBeNull();
  });

  it("a choice is set on the root and stored; following the system removes both", () => {
    const f = appearance();
    f.c.chooseTheme("dark");
    expect([f.root.attrs.get("data-theme"), f.store.map.get(KEYS.theme)]).toEqual(["dark", "dark"]);
    f.c.chooseTheme(null);
    expect([f.root.attrs.has("data-theme"), f.store.map.has(KEYS.theme)]).toEqual([false, false]);
  });

  it("toggling flips what is shown, so with no choice it starts from the system's", () => {
    const f = appearance({ systemDark: true });
    f.c.toggleTheme();
    expect(f.c.state.theme).toBe("light");
    f.c.toggleTheme();
    expect(f.c.state.theme).toBe("dark");
    f.c.setSystemDark(false);
    expect(effectiveTheme(f.c.state)).toBe("dark");
  });
});

describe("ui state", () => {
  it("a drop is handed to the Stereo or Album screen only while it is shown, each drop anew", () => {
    const ui = new UiController();
    for (const tab of ["qc", "encode", "ship"] as const) {
      ui.setTab(tab);
      expect(ui.handOff("/a.wav")).toBe(false);
    }
    expect([ui.state.stereoHandOff, ui.state.albumHandOff]).toEqual([null, null]);
    ui.setTab("stereo");
    expect(ui.handOff("/a.wav")).toBe(true);
    const first = ui.state.stereoHandOff;
    ui.handOff("/a.wav");
    expect(ui.state.stereoHandOff?.path).toBe("/a.wav");
    expect(ui.state.stereoHandOff?.seq).not.toBe(first?.seq);
    ui.setTab("album");
    ui.handOff("/album");
    expect(ui.state.albumHandOff?.path).toBe("/album");
    expect(ui.state.stereoHandOff?.path).toBe("/a.wav");
  });

  it("setting what is already set tells no one", () => {
    const ui = new UiController();
    const seen = vi.fn();
    ui.subscribe(seen);
    ui.setTab("qc");
    ui.setDragging(false);
    ui.setSettingsOpen(false);
    expect(seen).not.toHaveBeenCalled();
    ui.setDragging(true);
    ui.setDragging(true);
    expect(seen).toHaveBeenCalledTimes(1);
  });

  it("counts open dialogs; a failing one answers null; the wait ends when the last closes", async () => {
    const ui = new UiController();
    const a = held<string>();
    const b = held<string>();
    const first = ui.withDialog(() => a.promise);
    const second = ui.withDialog(() => b.promise);
    expect(ui.state.openDialogs).toBe(2);
    let clear = false;
    void ui.whenNoDialogs().then(() => (clear = true));
    a.reject("gone");
    expect(await first).toBeNull();
    expect([ui.state.openDialogs, clear]).toEqual([1, false]);
    b.resolve("/x.wav");
    expect(await second).toBe("/x.wav");
    await settle();
    expect([ui.state.openDialogs, clear]).toEqual([0, true]);
    await expect(ui.whenNoDialogs()).resolves.toBeUndefined();
  });
});
