// Row notes as the window says them. The check rows are the back end's own texts, shared with
// the command line and the HTML report; a few of their phrases speak to a command-line user
// ("pass --stereo-ref") or in a tester's shorthand ("refutes 24 fps"), and the page says
// those in its own words. A note is shown in one language: in the page's when the page
// knows every clause of it, else in English as a whole, so no sentence changes language
// halfway.
import { lang, lookup, spaced, type Key, type Lang } from "../../i18n";

/** The back end's fixed clauses and the keys that say them in the page's words. */
const CLAUSES = new Map<string, Key>([
  ["no stereo reference (pass --stereo-ref)", "triage.noStereoRef"],
  ["stereo comparison failed - see warning", "triage.stereoFailed"],
  ["correlation too weak - is this the right stereo master?", "triage.weakCorrelation"],
  ["gapless album boundaries (half-frame) are a project-level check - align the full album in your DAW", "triage.gapless"],
  ["no .atmos master alongside", "triage.noAtmosMaster"],
  [".atmos master offset does not match this ADM", "triage.offsetMismatch"],
  [".atmos master has no fps line", "triage.noFpsLine"],
  ["dbmd frame rate is unspecified", "triage.dbmdUnspecified"],
]);
const ADM_START = /^(.*) \(adm start ([^\s)]+)s, refutes ([^)]+)\)$/;
const SEPARATOR = "; ";

/**
 * One clause in `code`'s words, or null when the page does not know it. English, where no
 * language can change, also says the ADM start in its words after a head it does not know.
 */
function clauseIn(code: Lang, clause: string, status: string): string | null {
  const known = CLAUSES.get(clause);
  if (known) return lookup(code, known);
  const start = ADM_START.exec(clause);
  if (!start) return null;
  const head = clauseIn(code, start[1], status) ?? (code === "en" ? start[1] : null);
  if (head === null) return null;
  return spaced(head, lookup(code, status === "Fail" ? "triage.admStartOffFrame" : "triage.admStartOnFrame", { s: start[2], rate: start[3] }));
}

/** The note of a row with `status` in the page's words. */
export function pageNote(note: string, status: string): string {
  const clauses = note.split(SEPARATOR);
  const own = clauses.map((c) => clauseIn(lang(), c, status));
  if (own.every((c): c is string => c !== null)) return joinClauses(lang(), own);
  return clauses.map((c) => clauseIn("en", c, status) ?? c).join(SEPARATOR);
}

/**
 * Clauses joined as the language joins them. A clause that ends its own sentence ("…嗎？")
 * is followed by the next one after the sentence gap alone; where clauses are sentences
 * (Japanese, Korean), the note ends with a full stop as well, or it reads as cut off.
 */
function joinClauses(code: Lang, own: string[]): string {
  const mark = lookup(code, "punct.clauses");
  const sentences = /^[。.]\s*$/.test(mark);
  const ended = sentences ? /[。？！.?!]$/ : /[。？！]$/;
  const gap = sentences ? lookup(code, "punct.sentenceGap") : "";
  const joined = own.reduce((out, c) => (ended.test(out) ? out + gap + c : out + mark + c));
  return sentences && !ended.test(joined) ? joined + mark.trim() : joined;
}
