// Row notes as the window says them. The check rows are the back end's own texts, shared with
// the command line and the HTML report; a few of their phrases speak to a command-line user
// ("pass --stereo-ref") or in a tester's shorthand ("refutes 24 fps"), and the page says
// those in its own words, in its language.
import { t } from "../../i18n";

const NO_REFERENCE = "no stereo reference (pass --stereo-ref)";
const COMPARISON_FAILED = "stereo comparison failed - see warning";
const ADM_START = / \(adm start ([^\s)]+)s, refutes ([^)]+)\)/;

/** The note of a row with `status` in the page's words. */
export function pageNote(note: string, status: string): string {
  let out = note.split(NO_REFERENCE).join(t("triage.noStereoRef"));
  out = out.split(COMPARISON_FAILED).join(t("triage.stereoFailed"));
  return out.replace(ADM_START, (_, start: string, rate: string) =>
    " " + t(status === "Fail" ? "triage.admStartOffFrame" : "triage.admStartOnFrame", { s: start, rate }),
  );
}
