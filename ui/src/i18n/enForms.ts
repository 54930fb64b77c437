import type { Forms } from "./counts";

// English forms for one thing, where the general text would say "all 1 files" or "1 tracks".
export const enForms: Forms = {
  "enc.block.capture_dropout": { one: "The capture helper reported {sidecar_dropouts} dropout. Capture again." },
  "al.head.warn": { one: "{n} track drifts more than ±{tol} LU from the album's Atmos/stereo relationship." },
  "ship.verifyOk": { one: "Verified: the file matches the manifest." },
  "ship.verifyAdded": { one: "{n} unexpected file or folder" },
  "ship.verifyMissing": { one: "{n} file missing" },
  "ship.verifyChanged": { one: "{n} file changed (SHA-256 mismatch)" },
  "ship.verifyUnread": { one: "{n} file not read (reached through a link)" },
  "work.checkingRest": { one: "Checking the other file…" },
};
