// The QC tab: the drop zone, the batch table or the result card, exactly one at a time.
import { Match, Switch } from "solid-js";
import { DropZone } from "./DropZone";
import { BatchTable } from "./BatchTable";
import { ResultCard } from "./ResultCard";
import type { QcInputs } from "./inputs";

export function QcScreen(props: QcInputs) {
  const s = props.state;
  return (
    <section class="screen qc">
      <Switch fallback={<DropZone {...props} />}>
        <Match when={s.analysis()}>{(a) => <ResultCard {...props} analysis={a()} />}</Match>
        <Match when={(!s.busy() || s.rechecking()) && s.batchRows()}>{(rows) => <BatchTable {...props} rows={rows()} />}</Match>
      </Switch>
    </section>
  );
}
