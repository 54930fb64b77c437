// Where the silent-object strip flow shows itself on the result card: its notice under the
// check-list heading and its button row under a "Silent objects" row with the status Warn.
import { Show } from "solid-js";
import type { AppState } from "../../frame/store";
import { stripFlowOf } from "../../strip/attach";
import { StripButtonRow as Row, StripNoticeInline as Inline } from "../../strip/StripViews";

export function StripNoticeInline(props: { app: AppState }) {
  return <Show when={stripFlowOf(props.app)}>{(flow) => <Inline app={props.app} flow={flow()} />}</Show>;
}

/** A table row (the check list is a table): spans the four columns when it shows anything. */
export function StripButtonRow(props: { app: AppState }) {
  return <Show when={stripFlowOf(props.app)}>{(flow) => <Row app={props.app} flow={flow()} />}</Show>;
}
