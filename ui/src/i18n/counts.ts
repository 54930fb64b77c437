// The texts that agree with a number, apart from the tables that give them their forms: the
// German, French and Spanish tables name the type of their forms here, and the lookup that
// imports those tables reads them by it.
import type { Key } from "./en";

/**
 * The keys whose text agrees with a number the page shows, each with the placeholder that
 * holds that number. A table's own text for such a key is its general ("other") form; its
 * `Forms` give the texts for the language's other plural categories.
 */
export const COUNTS = {
  "strip.done": "n",
  "strip.kept": "n",
  "strip.nothing": "n",
  "strip.doneElsewhere": "n",
  "strip.doneCheckFailed": "n",
  "strip.saved": "n",
  "objmap.static": "n",
  "batch.files": "n",
  "batch.incomplete": "n",
  "batch.unreadable": "n",
  "batch.notAnalysed": "n",
  "batch.notAFile": "n",
  "batch.stopped": "n",
  "enc.block.endpoint_not_spatialised": "channels",
  "enc.block.unsupported_layout": "channels",
  "enc.block.capture_dropout": "sidecar_dropouts",
  "enc.block.capture_length_not_frame_aligned": "samples",
  "ship.verifyOk": "n",
  "ship.verifyAdded": "n",
  "ship.verifyMissing": "n",
  "ship.verifyChanged": "n",
  "ship.verifyResized": "n",
  "ship.verifyUnread": "n",
  "ship.verifyAt.folder": "n",
  "ship.verifyAt.fifo": "n",
  "ship.verifyAt.device": "n",
  "ship.verifyAt.socket": "n",
  "ship.verifyAt.other": "n",
  "ship.verifyOutside": "n",
  "al.head.ok": "n",
  "al.head.warn": "n",
  "work.files": "total",
  "triage.partialTitle": "total",
  "triage.checkRest": "n",
  "work.checkingRest": "n",
} as const satisfies Partial<Record<Key, string>>;

export type CountKey = keyof typeof COUNTS;
export type PluralCategory = Exclude<Intl.LDMLPluralRule, "other">;
/** Per counted key, its text for each plural category other than "other". */
export type Forms = Partial<Record<CountKey, Partial<Record<PluralCategory, string>>>>;
