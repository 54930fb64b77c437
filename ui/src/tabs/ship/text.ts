// The Ship screen's texts: block reasons with their context, sizes, the verify summary and
// the error card's text.
import { listText, t, type Key } from "../../i18n";
import type { CountKey } from "../../i18n/counts";
import FAILURE_KINDS from "../../lib/failure_kinds.json";
import { fixed, isNum } from "../../lib/format";
import { fileName, parentDir } from "../../lib/paths";
import { fillFields } from "../encode/text";
import { REQUIRED_FIELD, type ShipAdvisory, type ShipStep, type ShipVerify, type TextField } from "./controller";

/** Each naming field's label, as the form shows it and as every sentence names the field. */
export const LABELS: Record<TextField, Key> = {
  artist: "ship.artistLabel",
  product_title: "ship.productTitleLabel",
  product_number: "ship.productNumberLabel",
  track_title: "ship.trackTitleLabel",
  mixer_initials: "ship.mixerInitialsLabel",
  studio_location: "ship.studioLocationLabel",
  delivery_date: "ship.deliveryDateLabel",
  resubmission: "ship.resubmissionLabel",
};

const BLOCK_KEYS = new Map<string, Key>([
  ["no_qc_evidence", "ship.block.no_qc_evidence"],
  ["no_stereo_evidence", "ship.block.no_stereo_evidence"],
  ["qc_fail", "ship.block.qc_fail"],
  ["stereo_out_of_tolerance", "ship.block.stereo_out_of_tolerance"],
  ["damf_mismatch", "ship.block.damf_mismatch"],
  ["damf_unreadable", "ship.block.damf_unreadable"],
  ["damf_missing", "ship.block.damf_missing"],
  ["damf_ambiguous", "ship.block.damf_ambiguous"],
  ["source_changed", "ship.block.source_changed"],
  ["source_missing", "ship.block.source_missing"],
  ["missing_required_field", "ship.block.missing_required_field"],
  ["naming_violation", "ship.block.naming_violation"],
]);

const DECIMALS: Record<string, number> = { offset_ms: 1, peak_correlation: 2, adm_start_secs: 5, damf_offset_secs: 5 };

function contextText(name: string, v: unknown): string {
  // A required field is sent by its id ("product-title"): a sentence names it by its label.
  if (name === "field" && typeof v === "string" && Object.prototype.hasOwnProperty.call(REQUIRED_FIELD, v)) return t(LABELS[REQUIRED_FIELD[v]]);
  if (typeof v === "number") {
    if (Number.isInteger(v)) return fixed(v, 0);
    return isNum(v) ? fixed(v, DECIMALS[name] ?? 2) : "n/a";
  }
  if (Array.isArray(v)) return v.map(String).join(", ");
  return typeof v === "object" ? JSON.stringify(v) : String(v);
}

/**
 * A block reason's sentence. A required field the plan found empty was either left blank or
 * typed and emptied by the profile's naming rule (a name in Japanese, say): `typed` gives what
 * the field holds, and the sentence says which of the two happened.
 */
export function blockText(b: ShipAdvisory, typed: (field: TextField) => string = () => ""): string {
  let key = BLOCK_KEYS.get(b.kind);
  if (!key) return b.display || b.kind;
  const id = b.context?.field;
  if (b.kind === "missing_required_field" && typeof id === "string" && Object.prototype.hasOwnProperty.call(REQUIRED_FIELD, id)) {
    if (typed(REQUIRED_FIELD[id]).trim() !== "") key = "ship.block.nameEmptied";
  }
  return fillFields(t(key), b.context ?? {}, contextText);
}

/** The words of the rows that say a failure of their kind is about one file or folder, which the answer names. */
function namingSubject(rows: readonly { word: string; names_subject?: boolean }[]): Set<string> {
  return new Set(rows.filter((k) => k.names_subject).map((k) => k.word));
}

/**
 * The kinds whose card names the file or folder it is about, as the one to act on or look
 * for (the file in the way, the source that is gone, the file that could not be read): the
 * back end's rows say which.
 */
const SUBJECT_KINDS: Record<ShipStep, Set<string>> = { ship: namingSubject(FAILURE_KINDS.ship), verify: namingSubject(FAILURE_KINDS.verify) };

/** The line that names a card's file: its name, and the folder it is in. Plain text. */
export function subjectText(kind: string | null | undefined, path: string | null | undefined, step: ShipStep = "ship"): string | null {
  if (!path || !SUBJECT_KINDS[step].has(kind ?? "")) return null;
  const folder = parentDir(path);
  return folder ? t("ship.subjectIn", { name: fileName(path), folder }) : fileName(path);
}

const ROLE_KEYS = new Map<string, Key>([
  ["admbwf", "ship.role.admbwf"],
  ["damf.atmos", "ship.role.damf"],
  ["damf.atmos.dbmd", "ship.role.damfDbmd"],
]);

/** What a planned file is in the delivery; a role the page does not know stays as sent. */
export function roleText(role: string): string {
  const key = ROLE_KEYS.get(role);
  return key ? t(key) : role;
}

const STATUS_KEYS = new Map<string, Key>([
  ["ready", "ship.status.ready"],
  ["dry_run_only", "ship.status.dryRunOnly"],
  ["blocked", "ship.status.blocked"],
]);

/** What a dry run found about a real Ship of the same plan. */
export function readinessText(status: string): string {
  const key = STATUS_KEYS.get(status);
  return key ? t(key) : status;
}

/**
 * The tag above a dry run's sentence: not what the sentence says (that it was a dry run), but
 * whether a real Ship of the same plan may follow. `open`: nothing that stands blocks it, or
 * Allow fail lifts what does.
 */
export function dryRunTag(status: string, planOutput: string | undefined, open: boolean): string {
  if (status !== "dry_run_only") return readinessText(status);
  if (open) return t("ship.status.ready");
  return readinessText(planOutput === "dry_run_only" ? "dry_run_only" : "blocked");
}

export { sizeText } from "../../lib/sizes";

/**
 * A changed file Verify did not read because it lies behind a link (the delivered file, its
 * folder or the delivery root is one), so it has no digest of its own to mismatch. A file of
 * another length is not read either, but the back end says why (`not_read` "size"): it is
 * changed. What stands at a delivered name in place of the file is told apart below.
 */
function unread(entry: unknown): boolean {
  const e = entry as { actual_sha256?: unknown; not_read?: unknown } | null;
  return e?.actual_sha256 === "" && (e.not_read === undefined || e.not_read === null);
}

/** What the back end found at a delivered name in place of a file, and never opened. */
export const NOT_A_FILE = ["folder", "fifo", "device", "socket", "other"] as const;
export type NotAFile = (typeof NOT_A_FILE)[number];

/** What stands at this changed entry's name in place of the file, or null for a file. */
function standsThere(entry: unknown): NotAFile | null {
  const w = (entry as { not_read?: unknown } | null)?.not_read;
  if (typeof w !== "string" || w === "size") return null;
  return (NOT_A_FILE as readonly string[]).includes(w) ? (w as NotAFile) : "other";
}

/** A file read and found to differ, or of another length than the one delivered. */
function changedFile(entry: unknown): boolean {
  return !unread(entry) && standsThere(entry) === null;
}

/** A changed file of another length than the one delivered, which was not read to say so. */
function resized(entry: unknown): boolean {
  return (entry as { not_read?: unknown } | null)?.not_read === "size";
}

/**
 * The recorded files that are not there. A file the manifest records outside the delivery is
 * answered among the missing ones too, though it was never looked for: it is told apart
 * (`outside`), not called missing.
 */
function missingOnly(v: ShipVerify): string[] {
  const outside = new Set(v.outside ?? []);
  return (v.missing ?? []).filter((p) => !outside.has(p));
}

/**
 * Each path a failed Verify found, with what became of it: changed first, then what stands at
 * a delivered name in place of its file, the files not read and the links they lie behind,
 * then missing, then those recorded outside the delivery, then added.
 */
export function verifyPaths(v: ShipVerify): { kind: string; path: string }[] {
  const paths = (list: unknown[] | undefined, key: Key) =>
    (list ?? []).map((p) => ({ kind: t(key), path: typeof p === "string" ? p : String((p as { path?: unknown })?.path ?? "") })).filter((p) => p.path !== "");
  const changed = v.changed ?? [];
  return [
    ...paths(changed.filter(changedFile), "ship.verifyChangedLabel"),
    ...NOT_A_FILE.flatMap((w) => paths(changed.filter((c) => standsThere(c) === w), `ship.verifyAtLabel.${w}`)),
    ...paths(changed.filter(unread), "ship.verifyUnreadLabel"),
    ...paths(v.links, "ship.verifyLinkLabel"),
    ...paths(missingOnly(v), "ship.verifyMissingLabel"),
    ...paths(v.outside, "ship.verifyOutsideLabel"),
    ...paths(v.added, "ship.verifyAddedLabel"),
  ];
}

/**
 * What Verify found, in one sentence: the files matched, or what is wrong (only the counts
 * that are not zero), or, when every file matches, that the manifest itself records a
 * delivery that was blocked or not finished.
 */
export function verifyText(v: ShipVerify): string {
  if (v.ok) return t("ship.verifyOk", { n: v.matched });
  const changed = v.changed ?? [];
  const problems: [CountKey, number][] = [
    ["ship.verifyChanged", changed.filter((c) => changedFile(c) && !resized(c)).length],
    ["ship.verifyResized", changed.filter(resized).length],
    ...NOT_A_FILE.map((w): [CountKey, number] => [`ship.verifyAt.${w}`, changed.filter((c) => standsThere(c) === w).length]),
    ["ship.verifyUnread", changed.filter(unread).length],
    ["ship.verifyAdded", (v.added ?? []).length],
    ["ship.verifyMissing", missingOnly(v).length],
    ["ship.verifyOutside", (v.outside ?? []).length],
  ];
  const found = problems.filter(([, n]) => n > 0).map(([key, n]) => t(key, { n }));
  return found.length === 0 ? t("ship.verifyNotComplete") : t("ship.verifyFailed", { problems: listText(found) });
}

/** The page's sentence for each word in `words`: the key `${prefix}${word}`. */
function keysOf(words: readonly { word: string }[], prefix: string): Map<string, Key> {
  return new Map(words.filter((k) => k.word !== "cancelled").map((k) => [k.word, `${prefix}${k.word}` as Key]));
}

/**
 * Why a delivery did not finish, or was refused, by the kind the back end gives it; a stopped
 * run is told by its stop, not by a sentence of its own.
 */
export const WHY_KEYS = keysOf(FAILURE_KINDS.ship, "ship.why.");
/** Why Verify could not compare the delivery with its manifest, by the kind the back end gives it. */
export const VERIFY_WHY_KEYS = keysOf(FAILURE_KINDS.verify, "ship.verifyWhy.");

function whyKey(kind: string | null | undefined, step: ShipStep): Key | undefined {
  return (step === "verify" ? VERIFY_WHY_KEYS : WHY_KEYS).get(kind ?? "");
}

/**
 * A plan or Ship refused for want of a QC verdict that stands for the master: none held, or one
 * of the file before it was changed. Their sentences name the master.
 */
const QC_FIRST_KEYS = new Map<string, Key>([
  ["run_qc_first", "ship.runQcFirstOn"],
  ["master_changed_since_check", "ship.masterChangedSinceCheck"],
]);

/** Whether the page has its own sentence for a refusal of this kind. */
export function hasWhy(kind: string | null | undefined, step: ShipStep = "ship"): boolean {
  return whyKey(kind, step) !== undefined || (step === "ship" && QC_FIRST_KEYS.has(kind ?? ""));
}

/** A delivery that ended incomplete and that Resume can continue: why, ending in "press Resume". */
const RESUME_KEYS = new Map<string, Key>([
  ["io", "ship.why.ioResume"],
  ["copy_mismatch", "ship.why.copy_mismatchResume"],
]);

/**
 * Why a delivery ended incomplete, in the page's words, and the one thing to do about it: the
 * kind's sentence, or for a delivery that can be resumed, its sentence that ends in pressing
 * Resume. A kind the page does not know is told in general words, followed by what Resume
 * does when the back end offers it (`resume`). A moved folder is told by what went with it: a
 * dry run had written nothing; the destination took the files and the record marking them
 * incomplete; the delivery's own folder in it took the files and left the record
 * (`outputFolderMoved`: the back end's answer of which it was).
 */
export function incompleteText(
  kind: string | null | undefined,
  resumable = false,
  moved: { outputFolderMoved?: boolean | null; dryRun?: boolean } = {},
): { why: string; resume?: string } {
  const k = kind ?? "";
  if (resumable) {
    const key = RESUME_KEYS.get(k);
    return key ? { why: t(key) } : { why: t("ship.why.other"), resume: t("ship.incompleteResume") };
  }
  if (k === "folder_moved" && moved.dryRun) return { why: t("ship.why.folderMovedDryRun") };
  if (k === "folder_moved" && moved.outputFolderMoved === false) return { why: t("ship.why.deliveryFolderMoved") };
  return { why: t(WHY_KEYS.get(k) ?? "ship.why.other") };
}

/**
 * A delivery or dry run stopped with Stop: what it left, and Resume. A real one keeps the files
 * it had finished, whole, under a manifest that marks the delivery incomplete; a dry run wrote
 * nothing.
 */
export function stoppedText(dryRun: boolean): { title: string; why: string } {
  return dryRun
    ? { title: t("ship.stoppedDryRunTitle"), why: t("ship.stoppedDryRun") }
    : { title: t("ship.stoppedTitle"), why: t("ship.stopped") };
}

/**
 * The error card's text: a refusal of a kind the page knows in the page's words (the back
 * end's text is then the card's tooltip); a master with no verdict that stands for it as the
 * screen's own sentence naming the master (`path`, the file the refusal is about); anything
 * else as the back end said it. Only the kind and the path are read.
 */
export function shipErrorText(error: string, kind: string | null = null, step: ShipStep = "ship", path: string | null = null): string {
  const key = whyKey(kind, step);
  if (key) return t(key);
  const qcFirst = step === "ship" ? QC_FIRST_KEYS.get(kind ?? "") : undefined;
  if (qcFirst && path) return t(qcFirst, { name: fileName(path) || path });
  return qcFirst ? t("ship.runQcFirst") : error;
}
