// Where the silent-object strip flow shows itself on the result card: its notice under the
// check-list heading and its button row under a "Silent objects" row with the status Warn.
// Both stay empty until the strip flow is wired to the frame.
import type { AppState } from "../../frame/store";

export function StripNoticeInline(_props: { app: AppState }) {
  return null;
}

/** A table row (the check list is a table): spans the four columns when it shows anything. */
export function StripButtonRow(_props: { app: AppState }) {
  return null;
}
