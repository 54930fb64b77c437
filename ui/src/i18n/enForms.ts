import type { Forms } from "./counts";

// The strip's notices for one object begin and end alike.
const SAVED = "New master saved without {n} silent object ({before} → {after})";
const UNCHANGED = "The original file is unchanged.";

// English forms for one thing, where the general text would say "None of the 1 flagged
// objects", "1 files" or "Check the other 1".
export const enForms: Forms = {
  "strip.done": { one: `${SAVED} and checked again below. ${UNCHANGED}` },
  "strip.kept": { one: "{n} flagged object was kept: {list}." },
  "strip.nothing": { one: "The flagged object cannot be removed safely. Nothing was written: {list}." },
  "strip.doneElsewhere": { one: `${SAVED}: {output}. Open it to check it. ${UNCHANGED}` },
  "strip.doneCheckFailed": { one: `${SAVED}: {output}. Checking it failed; open it again to retry. ${UNCHANGED}` },
  "strip.saved": { one: `${SAVED}: {output}. ${UNCHANGED}` },
  "batch.files": { one: "{n} file" },
  "enc.block.endpoint_not_spatialised": {
    one: "The capture endpoint returned {channels} channel, not a spatialised 7.1.4 bus. Choose a 7.1.4 output endpoint and capture again; this is an endpoint finding, not an encoder finding.",
  },
  "enc.block.unsupported_layout": { one: "The capture layout has {channels} channel; Encode compares 7.1.4 (12) only." },
  "enc.block.capture_dropout": { one: "The capture helper reported {sidecar_dropouts} dropout. Capture again." },
  "enc.block.capture_length_not_frame_aligned": {
    one: "The capture holds {samples} sample, which is not a whole number of {channels}-channel frames; it is truncated or the channel count is wrong.",
  },
  "ship.verifyOk": { one: "Verified: the file matches the manifest." },
  "ship.verifyAdded": { one: "{n} unexpected file or folder" },
  "ship.verifyMissing": { one: "{n} file missing" },
  "ship.verifyChanged": { one: "{n} file changed (SHA-256 mismatch)" },
  "ship.verifyResized": { one: "{n} file changed (size differs)" },
  "ship.verifyUnread": { one: "{n} file not read (reached through a link)" },
  "ship.verifyAt.folder": { one: "{n} folder where a delivered file should be (not read)" },
  "ship.verifyAt.fifo": { one: "{n} named pipe where a delivered file should be (not read)" },
  "ship.verifyAt.device": { one: "{n} device file where a delivered file should be (not read)" },
  "ship.verifyAt.socket": { one: "{n} socket where a delivered file should be (not read)" },
  "ship.verifyAt.other": { one: "{n} special file where a delivered file should be (not read)" },
  "ship.verifyOutside": { one: "{n} file the manifest records outside the delivery (not read)" },
  "al.head.warn": { one: "{n} track drifts more than ±{tol} LU from the album's Atmos/stereo relationship." },
  "work.files": { one: "{done} of {total} file" },
  "triage.partialTitle": { one: "Batch · {done} of {total} file · stopped" },
  "triage.checkRest": { one: "Check the other file" },
  "work.checkingRest": { one: "Checking the other file…" },
};
