import { afterEach, describe, expect, it } from "vitest";
import { createFrame } from "../../src/frame/createFrame";
import { setLang } from "../../src/i18n";
import type { OpenDialogOptions, Shell } from "../../src/shell";
import { held, settle, type Held } from "../tabs/fakes";

/** A host whose every command is held until the test settles it; the calls are recorded. */
function fakeShell() {
  const calls: { cmd: string; args?: Record<string, unknown>; answer: Held<unknown> }[] = [];
  const dialogs: OpenDialogOptions[] = [];
  const shell: Shell = {
    invoke<T>(cmd: string, args?: Record<string, unknown>) {
      const answer = held<unknown>();
      calls.push({ cmd, args, answer });
      return answer.promise as Promise<T>;
    },
    listen: async () => () => {},
    openDialog: async (options) => (dialogs.push(options), null),
    saveDialog: async () => null,
    openPath: async () => {},
    openUrl: async () => {},
    appName: async () => "TAVIK QC",
    appVersion: async () => "1.0.0",
    onDragDrop: async () => () => {},
  };
  const root = { lang: "", setAttribute() {}, removeAttribute() {} };
  const frame = createFrame(shell, { root });
  const last = (cmd: string) => calls.filter((c) => c.cmd === cmd).pop();
  return { frame, calls, last, root, dialogs };
}

describe("the frame as built", () => {
  afterEach(() => setLang("en"));

  it("replays the tutorial from the menu or the ? button with no screen ever drawn, closing the settings first", () => {
    const { frame } = fakeShell();
    frame.ui.setSettingsOpen(true);
    frame.menu["help-tutorial"]();
    expect(frame.ui.state.settingsOpen).toBe(false);
    expect(frame.tour.controller.state.open).toBe(true);
    expect(frame.tour.controller.step?.id).toBeTruthy();
  });

  it("a tutorial replayed from another tab shows the tab each step points at; a tab the user opens during a step stays", async () => {
    const f = fakeShell();
    void f.frame.qc.checkFile("/a.wav");
    f.last("check_file")?.answer.resolve({ probe: { path: "/a.wav" }, loudness: {} });
    await settle();
    f.frame.ui.setTab("ship");
    f.frame.menu["help-tutorial"]();
    const tour = f.frame.tour.controller;
    expect(tour.step?.id).toBe("qc-spec");
    expect(f.frame.ui.state.tab).toBe("qc");
    // The user looks elsewhere while the step shows: the tour leaves them there...
    f.frame.ui.setTab("album");
    expect(f.frame.ui.state.tab).toBe("album");
    // ...and the next step brings its own tab back.
    tour.next();
    expect(tour.step?.id).toBe("qc-verdict");
    expect(f.frame.ui.state.tab).toBe("qc");
    while (tour.step && tour.step.id !== "tab-encode") tour.next();
    // The step that asks for the Encode tab waits on whatever tab is open.
    expect(f.frame.ui.state.tab).toBe("qc");
    f.frame.ui.setTab("encode");
    expect(tour.step?.id).toBe("enc-lead");
    while (tour.step && tour.step.id !== "tab-ship") tour.next();
    f.frame.ui.setTab("qc");
    f.frame.ui.setTab("ship");
    expect(tour.step?.id).toBe("ship-source");
    // Replayed from the Encode tab with nothing open, it starts on the QC tab's first step.
    const g = fakeShell();
    g.frame.ui.setTab("encode");
    g.frame.menu["help-tutorial"]();
    expect([g.frame.tour.controller.step?.id, g.frame.ui.state.tab]).toEqual(["qc-open", "qc"]);
  });

  it("opens the manual in the page's language; a manual that will not open says why on the QC tab", async () => {
    const f = fakeShell();
    f.frame.appearance.chooseLanguage("zh");
    f.frame.menu["help-manual"]();
    expect(f.last("open_manual")?.args).toEqual({ lang: "zh-Hant", theme: "light" });
    f.last("open_manual")?.answer.reject("no manual");
    await settle();
    expect(f.frame.qc.state.error).toBe("no manual");
  });

  it("the manual window shows this window's theme and follows each change of it once it was opened", () => {
    const f = fakeShell();
    const sent = () => f.calls.filter((c) => c.cmd === "manual_theme").map((c) => c.args);
    f.frame.appearance.toggleTheme();
    expect(sent()).toEqual([]);
    f.frame.menu["help-manual"]();
    expect(f.last("open_manual")?.args).toEqual({ lang: "en", theme: "dark" });
    f.frame.appearance.toggleTheme();
    f.frame.appearance.chooseLanguage("de");
    // The system turning dark with no choice stored: the manual follows the system too.
    f.frame.appearance.chooseTheme(null);
    f.frame.appearance.setSystemDark(true);
    f.frame.appearance.setSystemDark(false);
    expect(sent()).toEqual([{ theme: "light" }, { theme: "dark" }, { theme: "light" }]);
  });

  it("the manual window follows each change of this window's language once it was opened", () => {
    const f = fakeShell();
    const sent = () => f.calls.filter((c) => c.cmd === "manual_language").map((c) => c.args);
    f.frame.appearance.chooseLanguage("fr");
    expect(sent()).toEqual([]);
    f.frame.menu["help-manual"]();
    expect(f.last("open_manual")?.args).toMatchObject({ lang: "fr" });
    f.frame.appearance.toggleTheme();
    f.frame.appearance.chooseLanguage("ja");
    f.frame.appearance.chooseLanguage("cn");
    f.frame.appearance.chooseLanguage("cn");
    expect(sent()).toEqual([{ lang: "ja" }, { lang: "zh-Hans" }]);
  });

  it("titles the file and folder choosers in the page's language, without the button's ellipsis", async () => {
    const f = fakeShell();
    for (const [code, file, folder] of [["en", "Choose file", "Choose folder"], ["de", "Datei wählen", "Ordner wählen"], ["ja", "ファイルを選択", "フォルダーを選択"]] as const) {
      f.frame.appearance.chooseLanguage(code);
      await f.frame.pickFile([{ name: "WAV", extensions: ["wav"] }]);
      await f.frame.pickFolder();
      expect(f.dialogs.splice(0).map((d) => [d.title, d.directory]), code).toEqual([[file, false], [folder, true]]);
    }
  });

  it("a drop goes to the Stereo or Album screen on their tabs and to the QC tab elsewhere", async () => {
    const f = fakeShell();
    f.frame.ui.setDragging(true);
    f.frame.ui.setTab("stereo");
    f.frame.drop(["/a.wav", "/b.wav"]);
    expect(f.frame.ui.state).toMatchObject({ dragging: false, stereoHandOff: { path: "/a.wav" } });
    expect(f.last("path_is_dir")).toBeUndefined();
    f.frame.ui.setTab("ship");
    f.frame.drop(["/a.wav"]);
    expect(f.last("path_is_dir")?.args).toEqual({ path: "/a.wav" });
    f.last("path_is_dir")?.answer.resolve(false);
    await settle();
    expect(f.last("check_file")?.args).toMatchObject({ path: "/a.wav" });
    expect(f.frame.qc.state.busy).toBe(true);
  });

  it("the tutorial follows what the QC tab shows and the tab on show", async () => {
    const f = fakeShell();
    void f.frame.qc.checkFile("/a.wav");
    expect(f.frame.tour.controller.state.facts).toMatchObject({ busy: true, hasAnalysis: false });
    f.last("check_file")?.answer.resolve({ probe: { path: "/a.wav", dbmd: { dialnorm_db: -20 } }, loudness: {} });
    await settle();
    expect(f.frame.tour.controller.state.facts).toMatchObject({ busy: false, hasAnalysis: true, hasLoudness: true, hasDialnorm: true });
    f.frame.ui.setTab("encode");
    f.frame.tour.setEncodeResult(true);
    expect(f.frame.tour.controller.state.facts).toMatchObject({ tab: "encode", hasEncodeResult: true });
  });
});
