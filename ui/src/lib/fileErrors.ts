// A file's error as the page says it. The back end names the step that failed, then its
// causes ("parse WAV container: open /m/a.wav: Permission denied"); its MP4 refusal speaks
// of other systems. The page says the reason (what a file that is no WAV at all means, what
// a listed entry that is no file is, the system's word for a file that would not open, else
// the reader's own), and what this build does with an MP4, in its own words and language;
// any other error stays as the back end wrote it, less its error numbers. The batch report
// and the command line's table say the same reasons in the same English words.
import { t, type Key } from "../i18n";

const CONTAINER_STEP = "parse WAV container";
const MP4_REFUSAL = "MP4 / M4A coded Atmos analysis is currently available";
const NOT_CHECKED = "not checked: ";
// The container reader's words for a file that is no RIFF/RF64 WAVE file at all.
const NOT_WAV = ["not a RIFF/RF64 file", "not a WAVE file"];
// What the listing says an entry that is no file is, and the system's reasons a user meets.
const REASONS = new Map<string, Key>([
  ["a link whose target is missing", "work.reason.link"],
  ["a folder, not a file", "work.reason.folder"],
  ["a FIFO (named pipe), not a file", "work.reason.fifo"],
  ["a socket, not a file", "work.reason.socket"],
  ["a device, not a file", "work.reason.device"],
  ["not a regular file", "work.reason.other"],
  ["the file is empty (0 bytes)", "work.reason.empty"],
  ["Permission denied", "work.reason.permission"],
]);

const withoutNumbers = (text: string) => text.replace(/ \(os error \d+\)/g, "");

/**
 * A reason in the page's words when it knows it, else as written without "(os error 13)";
 * what a listed entry is stands as a sentence of its own, from a capital.
 */
function reasonText(why: string, sentence = false): string {
  const plain = withoutNumbers(why);
  const key = REASONS.get(plain);
  if (key) return t(key);
  return sentence ? plain.charAt(0).toUpperCase() + plain.slice(1) : plain;
}

/**
 * A file this build reads and does not analyse (an MP4 without IAMF): nothing is wrong with
 * it, so its reason is said as calmly as its grey pill, not as a failure.
 */
export function isNotAnalysed(error: string): boolean {
  return error.startsWith(MP4_REFUSAL);
}

/** The reason a file could not be checked, for a row or an error line. */
export function fileErrorText(error: string): string {
  if (error.startsWith(MP4_REFUSAL)) return t("work.mp4");
  if (error.startsWith(NOT_CHECKED)) return reasonText(error.slice(NOT_CHECKED.length), true);
  // An older back end gave a batch row the step alone.
  if (error === CONTAINER_STEP) return t("work.notWav");
  if (!error.startsWith(`${CONTAINER_STEP}: `)) {
    // A reason the page knows stands alone, whatever step met it ("read_wav: the file is empty …").
    const last = error.slice(error.lastIndexOf(": ") + 2);
    return reasonText(REASONS.has(withoutNumbers(last)) ? last : error);
  }
  const why = error.slice(CONTAINER_STEP.length + 2);
  if (NOT_WAV.some((w) => why.startsWith(w))) return t("work.notWav");
  // "open PATH: REASON": the path is the file's own, the system's reason says the rest (and
  // holds no ": " of its own, while a path may).
  if (why.startsWith("open ")) return reasonText(why.slice(why.lastIndexOf(": ") + 2));
  const last = why.slice(why.lastIndexOf(": ") + 2);
  return reasonText(REASONS.has(withoutNumbers(last)) ? last : why);
}

/** The reason in a batch row's cell: an MP4 refusal short enough for the cell, what to do in its tooltip. */
export function fileRowText(error: string): string {
  return error.startsWith(MP4_REFUSAL) ? t("work.mp4Row") : fileErrorText(error);
}

/**
 * What the pointer shows over a file's reason: the reason whole, in the page's words (the
 * cell may cut it after two lines; an MP4's row says what the file is, its tooltip what to
 * do). Never the back end's line: its steps, error numbers and byte values mean nothing to
 * the user.
 */
export function fileErrorTip(error: string): string {
  return fileErrorText(error);
}
