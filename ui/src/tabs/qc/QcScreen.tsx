// The QC tab: the drop zone, the batch table or the result card, exactly one at a time.
import { Match, Switch } from "solid-js";
import type { AppState } from "../../frame/store";
import { DropZone } from "./DropZone";
import { BatchTable } from "./BatchTable";
import { ResultCard } from "./ResultCard";

export function QcScreen(props: { app: AppState }) {
  const app = props.app;
  return (
    <section class="screen qc">
      <Switch fallback={<DropZone app={app} />}>
        <Match when={app.analysis()}>{(a) => <ResultCard app={app} analysis={a()} />}</Match>
        <Match when={(!app.busy() || app.rechecking()) && app.batchRows()}>{(rows) => <BatchTable app={app} rows={rows()} />}</Match>
      </Switch>
    </section>
  );
}
