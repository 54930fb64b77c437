import { describe, expect, it } from "vitest";
import { COUNTS, FORMS, TABLES, lookup, type Vars } from "../src/i18n/table";
import { LANGUAGES, type Lang } from "../src/i18n/languages";
import FAILURE_KINDS from "../src/lib/failure_kinds.json";
import { ERROR_KEYS, INSTALL_KINDS } from "../src/settings/update";

// The words each table settled on after native readings. A later change that writes a new
// key with the other word, or overwrites a reviewed text, fails here rather than on screen.

/** Every text a key can show: its general text and each plural form. */
function textsOf(lang: Lang, key: string): string[] {
  const own = (TABLES[lang] as Record<string, string>)[key];
  const forms = (FORMS[lang] as Record<string, Record<string, string>> | undefined)?.[key] ?? {};
  return [own, ...Object.values(forms)].filter((t): t is string => t !== undefined);
}

/** Every text of a table, plural forms included, with its key. */
function everyText(lang: Lang): [string, string][] {
  return Object.keys(TABLES[lang]).flatMap((key) => textsOf(lang, key).map((text) => [key, text] as [string, string]));
}

// The manual pages, one per language, named by the document language.
const MANUALS = import.meta.glob<string>("../../resources/manual/*.md", { query: "?raw", import: "default", eager: true });

function manualOf(lang: Lang): string {
  const doc = LANGUAGES.find((l) => l.code === lang)!.doc;
  const page = MANUALS[`../../resources/manual/${doc}.md`];
  if (page === undefined) throw new Error(`no manual for ${doc}`);
  return page;
}

interface Term {
  concept: string;
  /** The keys that name the concept: each of their texts uses the chosen word. */
  keys: string[];
  /** Per language, the chosen word, and the words that table must not use for it. */
  words: Partial<Record<Lang, { chosen: RegExp; not?: RegExp; nowhere?: boolean }>>;
}

const TERMS: Term[] = [
  {
    concept: "a folder of files checked together",
    keys: ["batch.batch", "triage.partialTitle"],
    words: {
      en: { chosen: /^Batch/ },
      zh: { chosen: /^批次/ },
      // 批处理 is a computing word (batch processing); 批量 alone is no title.
      cn: { chosen: /^批量检查/, not: /批处理/, nowhere: true },
      ja: { chosen: /^一括チェック/, not: /バッチ/, nowhere: true },
      ko: { chosen: /^일괄 검사/ },
      de: { chosen: /^Stapelprüfung/, not: /Stapel(?!prüfung)/, nowhere: true },
      fr: { chosen: /^Lot/ },
      es: { chosen: /^Lote/ },
    },
  },
  {
    concept: "a QC check (never the Ship tab's hash Verify)",
    keys: ["th.check", "view.qcChecking", "triage.checkRest", "triage.partialNote",
      "work.rechecking", "work.checkingRest", "work.recheckFailed", "work.stopped", "work.mp4", "tour.shipSource.body",
      "ship.runQcFirstOn", "ship.masterChangedSinceCheck"],
    words: {
      zh: { chosen: /檢查/, not: /驗證/ },
      cn: { chosen: /检查/, not: /校验|验证/ },
      ja: { chosen: /チェック/, not: /検証/ },
      ko: { chosen: /검사/, not: /검증/ },
      fr: { chosen: /contrôl/i, not: /vérifi/i },
      es: { chosen: /compr(?:o|ue)b/i, not: /verific/i },
      de: { chosen: /prüf/i, not: /verifi/i },
    },
  },
  {
    // Every sentence of a refused Verify names it, a key added later included.
    concept: "the Ship tab's Verify (never a QC check)",
    keys: ["ship.verifyButton", "tour.shipVerify.title", "ship.verifyOk", "ship.verifyFailed", "ship.verifyNotComplete",
      ...Object.keys(TABLES.en).filter((key) => key.startsWith("ship.verifyWhy."))],
    words: {
      zh: { chosen: /驗證/, not: /檢查/ },
      cn: { chosen: /校验/, not: /检查|验证/ },
      ja: { chosen: /検証/, not: /チェック/ },
      ko: { chosen: /검증/, not: /검사/ },
      fr: { chosen: /[Vv]érifi/, not: /contrôl/i },
      es: { chosen: /[Vv]erific/, not: /comprob/i },
      de: { chosen: /[Vv]erifi/, not: /prüf/i },
    },
  },
  {
    concept: "the delivery note file (DELIVERY_NOTE.md)",
    keys: ["ship.deliveryNoteLabel", "ship.planHint", "ship.completeNote"],
    words: {
      de: { chosen: /Lieferschein/, not: /Liefernotiz/, nowhere: true },
      // A "bon de livraison" is the slip signed on receipt.
      fr: { chosen: /[Nn]ote de livraison/, not: /[Bb]on de livraison/, nowhere: true },
    },
  },
  {
    // A folder moved under a delivery took its manifest along, or left it behind: "record"
    // reads as a recording in French and as a log in German, and the user has met neither on
    // this screen.
    concept: "the delivery's manifest",
    keys: ["ship.manifestLabel", "ship.verifyOk", "ship.why.folder_moved", "ship.why.deliveryFolderMoved"],
    words: {
      en: { chosen: /[Mm]anifest/, not: /record/ },
      de: { chosen: /Manifest/, not: /Protokoll/ },
      fr: { chosen: /[Mm]anifeste/, not: /enregistrement/ },
      es: { chosen: /[Mm]anifiesto/, not: /registro/ },
      zh: { chosen: /資訊清單/, not: /[紀記]錄/ },
      cn: { chosen: /清单/, not: /记录/ },
      ja: { chosen: /マニフェスト/, not: /記録/ },
      ko: { chosen: /매니페스트/, not: /기록/ },
    },
  },
  {
    // One word for a volume in each language's refusals. German writes "auf den Datenträger"
    // on the Ship tab; a drive and a volume beside it were three words for one thing.
    concept: "a volume a file is written to",
    keys: ["strip.refusal.disk_full", "strip.refusal.read_only", "strip.refusal.no_safe_rename", "strip.refusal.io",
      "ship.why.disk_full", "ship.why.read_only", "ship.why.no_safe_rename", "ship.why.copy_mismatch", "ship.why.io", "ship.why.ioResume"],
    words: {
      de: { chosen: /[Dd]atenträger/, not: /Laufwerk|Volume/, nowhere: true },
      en: { chosen: /volume/ },
      fr: { chosen: /volume/ },
      es: { chosen: /vol[uú]men/ },
      zh: { chosen: /磁碟區/ },
      cn: { chosen: /卷/ },
      ja: { chosen: /ボリューム/ },
      ko: { chosen: /볼륨/ },
    },
  },
  {
    // 交付 / 納品 / 납품 is the act; what is written is the delivery's files, as the done card says.
    concept: "the delivery's files, as written",
    keys: ["ship.why.source_changed", "ship.why.folder_moved", "ship.why.other"],
    words: {
      zh: { chosen: /交付檔案/ },
      cn: { chosen: /交付文件/ },
      ja: { chosen: /納品物/, not: /納品の書き込み/ },
      // 쓰이지 reads as "was not used".
      ko: { chosen: /납품물/, not: /납품을 쓰|쓰이지/ },
    },
  },
  {
    // A button is clicked, as the other sentences that name one say.
    concept: "pressing a button with the mouse",
    keys: ["ship.planHint", "tour.absentPlan", "tour.shipPreview.body", "encTool.how", "ship.why.ioResume"],
    words: {
      de: { chosen: /klicken/, not: /drück/i },
      fr: { chosen: /cliqu/, not: /appuy/i },
      es: { chosen: /p[uú]ls/, not: /clic/ },
      cn: { chosen: /点击/, not: /按下/ },
    },
  },
  {
    // The file SHA256SUMS holds checksums; a hash is what Verify computes again.
    concept: "the delivery's checksum file",
    keys: ["ship.planHint", "ship.completeNote"],
    words: {
      en: { chosen: /checksums/ },
      de: { chosen: /Prüfsummen/ },
      zh: { chosen: /校驗和/, not: /雜湊值/ },
      cn: { chosen: /校验和/, not: /哈希值/ },
      ja: { chosen: /チェックサム/, not: /ハッシュ/ },
    },
  },
  {
    concept: "a button's name, quoted",
    keys: ["ship.planHint", "ship.incompleteResume", "ship.why.ioResume"],
    words: { ko: { chosen: /“[^”]+”/, not: /[‘’]/, nowhere: true } },
  },
  {
    // "Bis zum Ende", "jusqu'au bout" and "hasta el final" carry the English "to the end" over.
    concept: "a delivery not written completely",
    keys: ["ship.why.other"],
    words: {
      de: { chosen: /vollständig/, not: /bis zum Ende/ },
      fr: { chosen: /entièrement/, not: /jusqu’au bout/ },
      es: { chosen: /por completo/, not: /hasta el final/ },
    },
  },
  {
    // The one who writes into a master being read is another program, never "nothing".
    concept: "whoever writes into the master meanwhile",
    keys: ["strip.refusal.source_changed"],
    words: {
      en: { chosen: /no other program/ },
      de: { chosen: /kein anderes Programm/ },
      fr: { chosen: /aucun programme/ },
      es: { chosen: /ningún programa/ },
      zh: { chosen: /程式/ },
      cn: { chosen: /程序/ },
      ja: { chosen: /ほかのアプリ/ },
      ko: { chosen: /다른 프로그램/ },
    },
  },
  {
    // 바꾸다 is to change; a file put in another's place is 덮어쓰다.
    concept: "a file replaced by another",
    keys: ["strip.refusal.output_exists", "strip.refusal.no_safe_rename", "ship.why.no_safe_rename"],
    words: { ko: { chosen: /덮어(?:쓰|쓸)/, not: /바꾸/ } },
  },
  {
    concept: "the stereo reference and comparison",
    keys: ["ship.stereoRefLabel", "triage.noStereoRef"],
    words: { de: { chosen: /Stereo-Referenz/, not: /Stereoreferenz|Stereovergleich/, nowhere: true } },
  },
  {
    concept: "the output endpoint the Encode tab captures",
    keys: ["enc.deviceLabel", "enc.devicePlaceholder", "tour.encEndpoint.title"],
    // キャプチャ先 reads as where a capture is saved; キャプチャエンドポイント was the field's old name.
    words: { ja: { chosen: /出力エンドポイント/, not: /キャプチャ先|キャプチャエンドポイント/, nowhere: true } },
  },
  {
    concept: "the Ship tab's delivery plan",
    keys: ["ship.planTitle", "ship.sourceNeedsQc", "ship.block.source_changed", "tour.shipPreview.body", "tour.shipEntries.title", "ship.why.refused"],
    // The ADM render plan (렌더 플랜) is another thing and keeps its word.
    words: {
      ko: { chosen: /계획/, not: /(?<!렌더 )플랜/, nowhere: true },
      ja: { chosen: /プラン/, not: /計画/, nowhere: true },
      // 執行計畫 reads as carrying the plan out, which the Ship itself does.
      zh: { chosen: /計畫/, not: /執行計畫/, nowhere: true },
    },
  },
  {
    concept: "the computer",
    keys: ["encTool.body", "triage.reportSaved"],
    words: {
      cn: { chosen: /电脑/, not: /计算机/, nowhere: true },
      ja: { chosen: /コンピューター/, not: /コンピュータ(?!ー)/, nowhere: true },
    },
  },
  {
    // The line after an export names the file it wrote in the words of the line that says
    // where it is when no program opens it.
    concept: "where an exported report was saved",
    keys: ["triage.reportSaved", "triage.reportWritten"],
    words: {
      en: { chosen: /is saved at \{path\}/ },
      de: { chosen: /unter \{path\} gespeichert/ },
      fr: { chosen: /enregistré sous \{path\}/ },
      es: { chosen: /guardado en \{path\}/ },
      ja: { chosen: /\{path\} に保存しました/ },
      ko: { chosen: /\{path\}에 저장되었습니다/ },
      zh: { chosen: /報告已存於 \{path\}/ },
      cn: { chosen: /报告已保存在 \{path\}/ },
    },
  },
  {
    concept: "the last good result kept after a failed check",
    keys: ["work.recheckFailed"],
    // 正確 says "correct", which the earlier result need not be.
    words: { zh: { chosen: /有效結果/, not: /正確結果/, nowhere: true }, cn: { chosen: /有效结果/, not: /正确结果/, nowhere: true } },
  },
  {
    // One rule for a loanword ending in -er: the long vowel mark, as マスター and コンピューター have it.
    concept: "a folder (a loanword with its long vowel)",
    keys: ["ctl.openFolder", "menu.openFolder"],
    words: { ja: { chosen: /フォルダー/, not: /フォルダ(?!ー)|コンテナ(?!ー)|ブラウザ(?!ー)/, nowhere: true } },
  },
  {
    concept: "the window (GNOME spelling)",
    keys: ["menu.window"],
    words: { ja: { chosen: /ウィンドウ/, not: /ウインドウ/, nowhere: true } },
  },
  {
    concept: "the Encode tab's capture check (a check, never the Ship tab's Verify)",
    keys: ["enc.probeTooShort"],
    words: { fr: { chosen: /contrôle/, not: /vérification/ } },
  },
  {
    concept: "a track of an album",
    keys: ["al.th.track"],
    words: { es: { chosen: /Pista/, not: /[Cc]anción|canciones/, nowhere: true } },
  },
  {
    concept: "a weak correlation with the stereo master, said as a finding, not a question",
    keys: ["triage.weakCorrelation"],
    // A Latin "?" would meet the next clause's mark ("…Stereo-Master?; Gapless-…"); a
    // full-width "？" asks as much, and the English and every other language state a finding.
    words: Object.fromEntries(LANGUAGES.map(({ code }) => [code, { chosen: /\S/, not: /[?？]/ }])),
  },
  {
    concept: "where a .atmos master is looked for: the master's own folder",
    keys: ["triage.noAtmosMaster"],
    // 旁邊 ("beside it") reads literally; the other languages say the folder.
    words: { zh: { chosen: /同一資料夾/, not: /旁邊/ }, cn: { chosen: /同一文件夹/, not: /旁边/ }, ko: { chosen: /같은 폴더/ } },
  },
  {
    concept: "analysis (the British spelling the English table writes)",
    keys: ["dz.analyzing", "tour.analysing", "work.mp4", "work.mp4Row"],
    words: { en: { chosen: /[Aa]nalys/, not: /[Aa]naly[sz]?z/, nowhere: true } },
  },
  {
    concept: "a difference of two loudness values, in LU as its tolerance",
    keys: ["al.refDelta", "al.tolerance"],
    words: Object.fromEntries(LANGUAGES.map(({ code }) => [code, { chosen: /\bLU$/, not: /dB/ }])),
  },
];

describe.each(TERMS.map((t) => [t.concept, t] as const))("one word for %s", (_, term) => {
  const langs = Object.keys(term.words) as Lang[];

  it.each(langs)("%s uses its chosen word in every key that names it", (lang) => {
    const { chosen, not } = term.words[lang]!;
    for (const key of term.keys) {
      for (const text of textsOf(lang, key)) {
        expect(text, `${lang} ${key}`).toMatch(chosen);
        if (not) expect(text, `${lang} ${key}`).not.toMatch(not);
      }
    }
  });

  it.each(langs.filter((l) => term.words[l]!.nowhere))("%s uses the other word nowhere, its manual included", (lang) => {
    const not = term.words[lang]!.not!;
    expect(everyText(lang).filter(([, text]) => not.test(text))).toEqual([]);
    expect(manualOf(lang).split("\n").filter((line) => not.test(line))).toEqual([]);
  });
});

describe("a folder row's standing", () => {
  // The count line names a standing in the words of its pill ("keine Datei" beside "1 keine
  // Datei", not "1 übersprungen (keine Datei)"): the count of one, less its number and counter.
  it.each(LANGUAGES.map((l) => l.code))("%s: each pill is its count's words", (lang) => {
    for (const kind of ["unreadable", "notAFile", "stopped"]) {
      const count = lookup(lang, `batch.${kind}`, { n: 1 }).replace(/\s*1\s*[個个件]?\s*/, " ").trim();
      expect(count, `${lang} ${kind}`).toBe(lookup(lang, `batch.pill.${kind}`));
    }
  });
});

// What each language says for "all" of a count: over one thing it reads "all 1 files", and
// Chinese, Japanese and Korean have no plural form of one that could say it otherwise.
const ALL: Record<Lang, RegExp> = {
  en: /\ball\b/i,
  de: /\balle[snm]?\b/i,
  fr: /\btou(?:s|tes?)\b/i,
  es: /\btod[oa]s\b/i,
  zh: /全部|所有|都/,
  cn: /全部|所有|均|都/,
  ja: /すべて|全て|全部|どれも/,
  ko: /모두|전부|중 .*없/,
};
// Shown only for two paired tracks or more.
const NEVER_ONE = new Set(["al.head.ok"]);

/** Every counted text as it reads for one thing, with its key. */
function atOne(lang: Lang): [string, string][] {
  return Object.entries(COUNTS)
    .filter(([key]) => !NEVER_ONE.has(key))
    .map(([key, counter]) => [key, lookup(lang, key, { [counter]: 1, done: 0 })]);
}

// English for one thing: no "of the 1", and no plural noun or verb after the number, within
// the two words an adjective or two may take ("1 flagged objects were kept").
const EN_PLURAL_AT_ONE =
  /\b(?:of the|the other) 1\b|\b1 (?:[\w-]+ ){0,2}?(?:files|objects|tracks|channels|samples|dropouts|entries|folders|others)\b|\b1 (?:[\w-]+ ){0,3}?(?:were|are|drift|match)\b/i;

describe("a count of one", () => {
  it.each(LANGUAGES.map((l) => l.code))("%s says no \"all\" before it", (lang) => {
    expect(atOne(lang).filter(([, text]) => ALL[lang].test(text))).toEqual([]);
  });

  it.each([
    ["None of the 1 flagged objects can be removed safely.", true],
    ["New master saved without 1 silent objects (23.1 MiB → 19.8 MiB)", true],
    ["1 flagged objects were kept: track 3.", true],
    ["Batch · 1 files", true],
    ["Check the other 1", true],
    ["0 of 1 files", true],
    ["The capture layout has 1 channels;", true],
    ["1 flagged object was kept: track 3.", false],
    ["0 of 1 file", false],
    ["1 not a file", false],
    ["The capture holds 1 sample, which is not a whole number of 12-channel frames", false],
  ])("English finds the plural in %j: %s", (text, plural) => {
    expect(EN_PLURAL_AT_ONE.test(text)).toBe(plural);
  });

  it("English names one thing in the singular", () => {
    expect(atOne("en").filter(([, text]) => EN_PLURAL_AT_ONE.test(text))).toEqual([]);
  });
});

describe("the reviewed texts of the screens a user meets first", () => {
  it.each([
    // The heading of a stopped batch: its noun agrees with the total it follows.
    ["en", "triage.partialTitle", { done: 1, total: 5 }, "Batch · 1 of 5 files · stopped"],
    ["zh", "triage.partialTitle", { done: 1, total: 5 }, "批次 · 5 個檔案中的 1 個 · 已停止"],
    ["cn", "triage.partialTitle", { done: 1, total: 5 }, "批量检查 · 5 个文件中的 1 个 · 已停止"],
    ["ja", "triage.partialTitle", { done: 1, total: 5 }, "一括チェック · 5 ファイル中 1 ファイル · 中断"],
    ["ko", "triage.partialTitle", { done: 1, total: 5 }, "일괄 검사 · 파일 5개 중 1개 · 중지됨"],
    ["de", "triage.partialTitle", { done: 1, total: 5 }, "Stapelprüfung · 1 von 5 Dateien · gestoppt"],
    ["de", "triage.partialTitle", { done: 0, total: 1 }, "Stapelprüfung · 0 von 1 Datei · gestoppt"],
    ["en", "triage.partialTitle", { done: 0, total: 1 }, "Batch · 0 of 1 file · stopped"],
    ["en", "strip.nothing", { n: 1, list: "track 3 (linked)" }, "The flagged object cannot be removed safely. Nothing was written: track 3 (linked)."],
    ["en", "strip.nothing", { n: 2, list: "track 3 (linked), track 4 (linked)" },
      "None of the 2 flagged objects can be removed safely. Nothing was written: track 3 (linked), track 4 (linked)."],
    ["fr", "triage.partialTitle", { done: 1, total: 5 }, "Lot · 1 sur 5 fichiers · arrêté"],
    ["fr", "triage.partialTitle", { done: 0, total: 1 }, "Lot · 0 sur 1 fichier · arrêté"],
    ["es", "triage.partialTitle", { done: 1, total: 5 }, "Lote · 1 de 5 archivos · detenido"],
    ["fr", "triage.checkRest", { n: 18 }, "Contrôler les 18 autres"],
    ["fr", "triage.checkRest", { n: 1 }, "Contrôler le fichier restant"],
    ["ko", "settings.backgroundHint", {}, "작업 공간 뒤에 원하는 이미지를 표시합니다. 내보낸 보고서에는 영향이 없습니다."],
    ["ko", "triage.nameChanged", { field: "아티스트", from: "Björk", to: "Bjrk" }, "아티스트: “Björk”의 납품 이름은 “Bjrk”입니다."],
    ["ko", "triage.nameRule", {}, "이름 규칙은 악센트 없는 라틴 문자, 숫자, “_”만 남깁니다."],
    // A failed Verify says so once, then only what it found.
    ["de", "ship.verifyFailed", { problems: "1 fehlende Datei" }, "Verifizierung fehlgeschlagen: 1 fehlende Datei."],
    // A file behind a link was not read, so no mismatch was found: Japanese says the Verify failed.
    ["ja", "ship.verifyFailed", { problems: "読み取っていないファイル 1 個（リンク経由）" }, "検証は通りませんでした：読み取っていないファイル 1 個（リンク経由）。"],
    ["fr", "ship.verifyMissing", { n: 1 }, "1 fichier manquant"],
    ["es", "ship.verifyOk", { n: 1 }, "Verificado: el archivo coincide con el manifiesto."],
    ["en", "ship.verifyOk", { n: 1 }, "Verified: the file matches the manifest."],
    ["en", "work.checkingRest", { n: 7 }, "Checking the other 7…"],
    ["de", "work.checkingRest", { n: 1 }, "Die übrige Datei wird geprüft…"],
    ["zh", "work.recheckFailed", { error: "x" }, "重新檢查失敗，保留上一次的有效結果：x"],
    // The batch's count line: every standing in the same order of word and number.
    ["ja", "batch.pass", { n: 3 }, "Pass 3 件"],
    ["ja", "batch.stopped", { n: 3 }, "停止により未チェック 3 件"],
    ["de", "batch.stopped", { n: 3 }, "3 wegen Stopp nicht geprüft"],
    ["fr", "batch.notAFile", { n: 1 }, "1 n’est pas un fichier"],
    ["fr", "batch.notAFile", { n: 3 }, "3 ne sont pas des fichiers"],
    ["de", "batch.notAFile", { n: 1 }, "1 keine Datei"],
    ["de", "batch.notAFile", { n: 3 }, "3 keine Dateien"],
    ["fr", "batch.stopped", { n: 2 }, "2 non contrôlés (lot arrêté)"],
    ["ko", "batch.stopped", { n: 2 }, "중지되어 미검사 2"],
    // A row's reason for an MP4 on one line at 720 px, and a sentence as the other reasons are.
    ["ja", "work.mp4Row", {}, "IAMF なしの MP4：ここでは解析しません"],
    ["ko", "work.mp4Row", {}, "IAMF가 없는 MP4: 이 빌드에서는 분석하지 않습니다"],
    ["de", "update.errBusyIn", { list: "QC, Lieferung" },
      "Es laufen noch Vorgänge (QC, Lieferung). Installieren Sie das Update, sobald sie abgeschlossen sind."],
    ["fr", "tour.absent", {},
      "Pas encore à l’écran\u00a0: cette partie apparaît dès qu’il y a un résultat à afficher\u202f; le tutoriel l’explique donc ici."],
    // A file read and not analysed by this build (an MP4 without IAMF): its pill is its count's words.
    ["en", "batch.notAnalysed", { n: 1 }, "1 not analysed"],
    ["de", "batch.notAnalysed", { n: 1 }, "1 nicht analysiert"],
    ["fr", "batch.notAnalysed", { n: 1 }, "1 non analysé"],
    ["fr", "batch.notAnalysed", { n: 2 }, "2 non analysés"],
    ["es", "batch.notAnalysed", { n: 2 }, "2 sin analizar"],
    ["zh", "batch.notAnalysed", { n: 2 }, "2 個未分析"],
    ["cn", "batch.notAnalysed", { n: 2 }, "2 个未分析"],
    ["ja", "batch.notAnalysed", { n: 2 }, "未解析 2 件"],
    ["ko", "batch.notAnalysed", { n: 2 }, "미분석 2"],
  ] as [Lang, string, Vars, string][])("%s %s %j reads %s", (lang, key, vars, text) => {
    expect(lookup(lang, key, vars)).toBe(text);
  });
});

// Korean particles change with the noun's last sound (이미지를, 결과를); a noun only known at
// run time, or a bracketed fallback such as 은(는), reads as machine text.
const HANGUL = /[\uac00-\ud7a3]/;
const hasFinal = (syllable: string) => (syllable.codePointAt(0)! - 0xac00) % 28 !== 0;

function particleFaults(text: string): string[] {
  const faults: string[] = [];
  if (/[은는을를이가과와]\([은는을를이가과와]\)|\(으\)로/.test(text)) faults.push("bracketed particle");
  for (const m of text.matchAll(/(은|는|을|를|이|가|과|와|으로|로)(?=[\s,.(]|$)/g)) {
    // The word the particle follows: past closing quotes, and past a bracket it closes.
    let before = text.slice(0, m.index).replace(/[”’"]+$/, "");
    if (before.endsWith(")")) before = before.slice(0, before.lastIndexOf("("));
    const last = before.slice(-1);
    const particle = m[1];
    if (last === "}" && m.index > 0) faults.push(`${particle} after a placeholder`);
    else if (HANGUL.test(last)) {
      if (["을", "은", "으로"].includes(particle) && !hasFinal(last)) faults.push(`${last}${particle}`);
      if (particle === "를" && hasFinal(last)) faults.push(`${last}${particle}`);
    }
  }
  return faults;
}

describe("Korean particles", () => {
  it.each([
    ["이미지을 표시", ["지을"]],
    ["이미지를 표시", []],
    ["결과를 표시", []],
    ["설정를 바꾸기", ["정를"]],
    ["임계값 v{v}는 잠정치", ["는 after a placeholder"]],
    ["임계값(v{v})은 잠정치", []],
    ["“{from}”은(는) “{to}”(으)로", ["bracketed particle", "은 after a placeholder"]],
    ["“Fail 허용”을 켜세요", []],
  ])("%s", (text, faults) => {
    expect(particleFaults(text)).toEqual(faults);
  });

  it("follow the noun's last sound in every Korean text", () => {
    expect(everyText("ko").flatMap(([key, text]) => particleFaults(text).map((f) => `${key}: ${f}`))).toEqual([]);
  });
});

// The window's manual is opened by the Help menu's item; its title names it the same way.
const MANUAL_SOURCE = import.meta.glob<string>("../../src/app/manual.{cpp,hpp}", { query: "?raw", import: "default", eager: true });

describe("the manual window", () => {
  it("is titled as the Help menu item that opens it, in every language", () => {
    const source = Object.values(MANUAL_SOURCE).join("\n");
    const titles = new Map([...source.matchAll(/\{"([A-Za-z-]+)", "((?:[^"\\]|\\.)*)"\}/g)].map((m) => [m[1], JSON.parse(`"${m[2]}"`) as string]));
    // Any other language, English among them, gets the header's default title.
    titles.set("en", JSON.parse(/kManualTitle = ("[^"]*")/.exec(source)?.[1] ?? '""'));
    for (const { code, doc } of LANGUAGES) expect(titles.get(doc), code).toBe(lookup(code, "menu.manual"));
  });
});

// A naming field is named by its label, as the form shows it: the id the back end knows it by
// ("product-title", "track_no") is in no sentence of any language. The English word "artist"
// is a label there, so only a lower-case one in another language's text is an id.
const FIELD_ID = /\b(?:product|track|mixer|studio|delivery)[-_](?:title|no|number|initials|location|date)\b|\b(?:damf_dir|stereo_ref|resubmission_of)\b/;

describe("naming fields in sentences", () => {
  it.each([
    ["このプロファイルでは product-title が必須です", true],
    ["Fill in track_no first.", true],
    ["Product title is required for this profile.", false],
    ["The delivery date is 20260102.", false],
  ])("%j names a field by its id: %s", (text, id) => {
    expect(FIELD_ID.test(text)).toBe(id);
  });

  it.each(LANGUAGES.map((l) => l.code))("%s names no field by its id", (lang) => {
    const ids = everyText(lang).filter(([, text]) => FIELD_ID.test(text) || (lang !== "en" && /\bartist\b/.test(text)));
    expect(ids).toEqual([]);
  });
});

// A refusal or a delivery that did not finish is told by the page in the reader's language;
// the back end's line (a system call, an errno) goes to the tooltip, never into the sentence.
describe("refusals in the page's words", () => {
  const keys = Object.keys(TABLES.en).filter((k) => /^(ship\.why\.|ship\.verifyWhy\.|ship\.incomplete|strip\.refusal\.|strip\.refused$)/.test(k));
  // The back end's own list of the kinds each command words a failure by (a stop is told by
  // the stop itself), and the page's sentences for them.
  const surfaces = [
    ["strip", FAILURE_KINDS.strip, "strip.refusal."],
    ["ship", FAILURE_KINDS.ship, "ship.why."],
    ["verify", FAILURE_KINDS.verify, "ship.verifyWhy."],
  ] as const;

  it.each(LANGUAGES.map((l) => l.code))("cover every kind the back end gives, in %s", (lang) => {
    const table = TABLES[lang] as Record<string, string>;
    for (const [surface, kinds, prefix] of surfaces)
      for (const { word } of kinds) {
        if (word === "cancelled") continue;
        expect(table[`${prefix}${word}`], `${surface} ${word}`).toBeTruthy();
      }
  });

  // An install's kinds are the strip's own ways to fail ("busy", "readonly"), each its sentence.
  it.each(LANGUAGES.map((l) => l.code))("cover every kind an update's install gives, in %s", (lang) => {
    const table = TABLES[lang] as Record<string, string>;
    for (const { word } of FAILURE_KINDS.update) {
      if (word === "cancelled") continue;
      const kind = INSTALL_KINDS.get(word);
      expect(kind, `update ${word}`).toBeDefined();
      expect(table[ERROR_KEYS[kind!]], `update ${word}`).toBeTruthy();
    }
  });

  it("read the kinds the back end lists, and some of each command", () => {
    expect(FAILURE_KINDS.ship.map((k) => k.word)).toEqual(expect.arrayContaining(["disk_full", "not_ours", "refused", "other"]));
    expect(FAILURE_KINDS.verify.map((k) => k.word)).toEqual(expect.arrayContaining(["manifest_missing", "manifest_invalid", "io"]));
    expect(FAILURE_KINDS.strip.map((k) => k.word)).toEqual(expect.arrayContaining(["no_safe_rename", "output_exists"]));
    expect(FAILURE_KINDS.update.map((k) => k.word)).toEqual(expect.arrayContaining(["busy", "read_only", "cancelled"]));
  });

  // Verify reads a delivery that is already written: its sentences never send the user to ship
  // again, but for a record that is only the empty claim a stopped delivery left, where nothing
  // was delivered to the end and shipping again is the one way on.
  it.each(LANGUAGES.map((l) => l.code))("send the user back to Verify, not to Ship, after a verify in %s", (lang) => {
    const shipAgain = ["ship again", "liefern Sie erneut", "livrez à nouveau", "relancez la livraison", "vuelva a entregar", "重新交付", "もう一度納品", "다시 납품"];
    for (const { word } of FAILURE_KINDS.verify) {
      if (word === "cancelled") continue;
      const text = lookup(lang, `ship.verifyWhy.${word}`);
      expect(shipAgain.some((s) => text.includes(s)), `${word}: ${text}`).toBe(word === "left_claim");
    }
  });

  it.each(LANGUAGES.map((l) => l.code))("name no system call and stay in %s", (lang) => {
    for (const key of keys) {
      const text = lookup(lang, key, { why: "" });
      expect(text, key).not.toMatch(/os error|errno|renameat2|RENAME_NOREPLACE|ENOSPC|EROFS|\(link/i);
      if (lang !== "en") expect(text, key).not.toBe(lookup("en", key, { why: "" }));
    }
  });
});
