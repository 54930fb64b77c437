import type { Forms } from "./counts";

// English forms for one thing, where the general text would say "all 1 files".
export const enForms: Forms = {
  "work.checkingRest": { one: "Checking the other file…" },
};
