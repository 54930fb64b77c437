// A file's error as the page says it. The back end names the step that failed, then its
// causes ("parse WAV container: open /m/a.wav: Permission denied"); its MP4 refusal speaks
// of other systems. The page says the reason (what a file that is no WAV at all means, the
// system's word for a file that would not open, else the reader's own), and what this build
// does with an MP4, in its own words and language; any other error stays as the back end
// wrote it. The whole error stays at hand where the page shows it under the pointer.
import { t } from "../i18n";

const CONTAINER_STEP = "parse WAV container";
const MP4_REFUSAL = "MP4 / M4A coded Atmos analysis is currently available";
// The container reader's words for a file that is no RIFF/RF64 WAVE file at all.
const NOT_WAV = ["not a RIFF/RF64 file", "not a WAVE file"];

/** The reason a file could not be checked, for a row or an error line. */
export function fileErrorText(error: string): string {
  if (error.startsWith(MP4_REFUSAL)) return t("work.mp4");
  // An older back end gave a batch row the step alone.
  if (error === CONTAINER_STEP) return t("work.notWav");
  if (!error.startsWith(`${CONTAINER_STEP}: `)) return error;
  const why = error.slice(CONTAINER_STEP.length + 2);
  if (NOT_WAV.some((w) => why.startsWith(w))) return t("work.notWav");
  // "open PATH: REASON": the path is the file's own, the system's reason says the rest (and
  // holds no ": " of its own, while a path may).
  if (why.startsWith("open ")) return why.slice(why.lastIndexOf(": ") + 2);
  return why;
}

/**
 * What the pointer shows over a file's reason: the back end's own words, except a refusal
 * that speaks of other systems, where the page's whole sentence stands instead.
 */
export function fileErrorTip(error: string): string {
  return error.startsWith(MP4_REFUSAL) ? t("work.mp4") : error;
}
