import type { Forms } from "./counts";

// English forms for one thing, where the general text would say "all 1 files".
export const enForms: Forms = {
  "ship.verifyOk": { one: "Verified: the file matches the manifest." },
  "ship.verifyAdded": { one: "{n} unexpected file or folder" },
  "ship.verifyMissing": { one: "{n} file missing" },
  "ship.verifyChanged": { one: "{n} file changed (SHA-256 mismatch)" },
  "work.checkingRest": { one: "Checking the other file…" },
};
