import { en, type Table } from "./en";

// Not translated yet: the English texts stand in, key for key, until the translation lands.
export const ja: Table = { ...en };
