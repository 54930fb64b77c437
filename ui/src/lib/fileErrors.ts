// A file's error as the page says it. The back end names the step that failed ("parse WAV
// container"), and a batch row carries that step alone; its MP4 refusal speaks of other
// systems. The page says what the step means for the file, and what this build does with an
// MP4, in its own words and language; any other error stays as the back end wrote it.
import { t } from "../i18n";

const CONTAINER_STEP = "parse WAV container";
const MP4_REFUSAL = "MP4 / M4A coded Atmos analysis is currently available";

/** The reason a file could not be checked, for a row or an error line. */
export function fileErrorText(error: string): string {
  if (error.startsWith(MP4_REFUSAL)) return t("work.mp4");
  if (error === CONTAINER_STEP) return t("work.notWav");
  return error;
}

/**
 * What the pointer shows over a file's reason: the back end's own words, except a refusal
 * that speaks of other systems, where the page's whole sentence stands instead.
 */
export function fileErrorTip(error: string): string {
  return error.startsWith(MP4_REFUSAL) ? t("work.mp4") : error;
}
