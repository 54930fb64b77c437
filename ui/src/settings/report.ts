// The problem report: a mail draft to support with the program's and the system's details.
// It never fails visibly: without the metadata command it asks the shell for name and
// version, and without a mail program it puts the draft on the clipboard and in a prompt box.
import type { Key } from "../i18n/en";

export const SUPPORT_EMAIL = "support@tavik.app";

export interface ReportMetadata {
  appDisplayName: string;
  version: string;
  build: string;
  /** The operating system's version text. */
  system: string;
  architecture: string;
}

const str = (v: unknown): string | null => (typeof v === "string" && v.trim() !== "" ? v : null);

/**
 * The record `bug_report_metadata` answers. The back end writes the operating system under
 * "macOSVersion" on every platform; "macOsVersion" is read too. Null when the answer is not
 * such a record.
 */
export function readMetadata(v: unknown): ReportMetadata | null {
  if (typeof v !== "object" || v === null || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  const name = str(o.appDisplayName);
  if (!name) return null;
  return {
    appDisplayName: name,
    version: str(o.version) ?? "unknown",
    build: str(o.build) ?? "unknown",
    system: str(o.macOSVersion) ?? str(o.macOsVersion) ?? "unknown",
    architecture: str(o.architecture) ?? "unknown",
  };
}

export interface Draft {
  subject: string;
  body: string;
}

const QUESTIONS: [Key, Key][] = [
  ["bugReport.whatHappened", "bugReport.whatHappenedPrompt"],
  ["bugReport.expected", "bugReport.expectedPrompt"],
  ["bugReport.steps", "bugReport.stepsPrompt"],
  ["bugReport.frequency", "bugReport.frequencyPrompt"],
];

export function composeDraft(meta: ReportMetadata, lang: string, reportId: string, t: (key: Key) => string): Draft {
  // The language's own colon (French " : ", Chinese "："); a label that already ends in a
  // question mark or a colon takes none.
  const colon = t("punct.colon");
  const label = (key: Key) => (/[?？:：]$/.test(t(key)) ? t(key) : t(key) + colon.trimEnd());
  const line = (key: Key, value: string) => (/[?？:：]$/.test(t(key)) ? `${t(key)} ${value}` : t(key) + colon + value);
  const lines: string[] = [];
  for (const [question, prompt] of QUESTIONS) lines.push(label(question), `[${t(prompt)}]`, "");
  lines.push(
    "---",
    line("bugReport.app", meta.appDisplayName),
    line("bugReport.versionBuild", `${meta.version} (${meta.build})`),
    line("bugReport.macOS", meta.system),
    line("bugReport.architecture", meta.architecture),
    line("bugReport.language", lang),
    line("bugReport.reportID", reportId),
  );
  return { subject: `[Beta Bug] ${meta.appDisplayName} ${meta.version}`, body: lines.join("\n") };
}

/** mailto: with subject and body form-encoded, spaces written "%20" rather than "+". */
export function mailtoUrl(recipient: string, draft: Draft): string {
  const query = new URLSearchParams({ subject: draft.subject, body: draft.body }).toString().replace(/\+/g, "%20");
  return `mailto:${recipient}?${query}`;
}

/** The draft as it goes on the clipboard. */
export function clipboardText(recipient: string, draft: Draft): string {
  return `To: ${recipient}\nSubject: ${draft.subject}\n\n${draft.body}`;
}

/** A random version-4 UUID, also where the page's origin offers no crypto.randomUUID. */
export function newReportId(c: Pick<Crypto, "getRandomValues"> & { randomUUID?: () => string } = crypto): string {
  if (typeof c.randomUUID === "function") {
    try {
      return c.randomUUID();
    } catch {
      // not offered in this context: built from random bytes below
    }
  }
  const b = c.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

export interface ReportDeps {
  metadata(): Promise<unknown>;
  appName(): Promise<string>;
  appVersion(): Promise<string>;
  lang(): string;
  reportId(): string;
  t(key: Key): string;
  openUrl(url: string): Promise<unknown>;
  copy(text: string): Promise<unknown>;
  prompt(message: string, value: string): void;
}

async function orElse<T>(p: () => Promise<T>, fallback: T): Promise<T> {
  try {
    const v = await p();
    return typeof v === "string" && v.trim() !== "" ? v : fallback;
  } catch {
    return fallback;
  }
}

async function metadataOf(deps: ReportDeps): Promise<ReportMetadata> {
  let meta: ReportMetadata | null = null;
  try {
    meta = readMetadata(await deps.metadata());
  } catch {
    meta = null;
  }
  if (meta) return meta;
  return {
    appDisplayName: await orElse(deps.appName, "TAVIK QC"),
    version: await orElse(deps.appVersion, "unknown"),
    build: "unknown",
    system: "unknown",
    architecture: "unknown",
  };
}

/** Composes the draft and hands it to the mail program, else to the clipboard and a prompt box. */
export async function reportProblem(deps: ReportDeps): Promise<Draft> {
  const meta = await metadataOf(deps);
  const draft = composeDraft(meta, deps.lang(), deps.reportId(), deps.t);
  try {
    await deps.openUrl(mailtoUrl(SUPPORT_EMAIL, draft));
    return draft;
  } catch {
    // no mail handler: fall through to the clipboard
  }
  const text = clipboardText(SUPPORT_EMAIL, draft);
  let key: Key = "bugReport.fallbackCopied";
  try {
    await deps.copy(text);
  } catch {
    key = "bugReport.fallbackCopyFailed";
  }
  deps.prompt(`${deps.t(key)}\n\n${SUPPORT_EMAIL}`, text);
  return draft;
}
