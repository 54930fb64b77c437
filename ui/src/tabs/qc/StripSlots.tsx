// Where the silent-object strip flow shows itself on the result card: its notice under the
// result's heading and its button row under a "Silent objects" row with the status Warn.
import { StripButtonRow as Row, StripNoticeInline as Inline } from "../../strip/StripViews";
import { stripSeen, type QcInputs } from "./inputs";

export function StripNoticeInline(props: QcInputs) {
  return <Inline seen={stripSeen(props)} flow={props.strip} />;
}

/** A table row (the check list is a table): spans the four columns when it shows anything. */
export function StripButtonRow(props: QcInputs) {
  return <Row seen={stripSeen(props)} flow={props.strip} />;
}
