// The Ship screen: the setup card, the names the naming rule changes, the plan, what blocks
// it, options and actions, the done card with Verify (only for a delivery that finished, or a
// dry run), the card of one that did not, and the error card.
import { For, Show, createEffect, onCleanup } from "solid-js";
import { t } from "../../i18n";
import { useController } from "../../lib/useController";
import { ShipController, type ShipClient, type ShipSource } from "./controller";
import { ActionsCard, DoneCard, IncompleteCard, PlanCard, StoppedCard } from "./ShipCards";
import { SetupCard } from "./ShipSetup";
import { LABELS, blockText, hasWhy, shipErrorText, subjectText } from "./text";

export interface ShipViewProps {
  client: ShipClient;
  pickFolder: () => Promise<string | null>;
  source: ShipSource;
  /** Tells the tutorial whether a plan is held. */
  onPlan?: (held: boolean) => void;
}

export function ShipView(props: ShipViewProps) {
  const c = new ShipController(props.client, props.source);
  const s = useController(c);
  onCleanup(() => c.dispose());
  void c.loadProfiles();
  // The master the QC tab holds is part of the request: the controller drops a plan made for another.
  createEffect(() => c.followSource());
  createEffect(() => props.onPlan?.(!!s().plan));
  const changedNames = s.select(() => c.changedNames);
  const standingBlocks = s.select(() => c.standingBlocks);
  const replacingPlan = s.select(() => c.replacingPlan);
  const incomplete = s.select(() => c.incomplete);

  return (
    <section class="screen ship">
      <SetupCard c={c} s={s} source={props.source} pickFolder={props.pickFolder} />

      <Show when={changedNames().length}>
        <div class="card screen-card warn-card names-changed" role="status">
          <h3 class="card-title">{t("triage.namesTitle")}</h3>
          <For each={changedNames()}>
            {(n) => <p class="block-line">{t("triage.nameChanged", { field: t(LABELS[n.field]), from: n.from, to: n.to })}</p>}
          </For>
          <p class="dim small name-rule">{t("triage.nameRule")}</p>
        </div>
      </Show>

      <Show when={s().plan}>{(plan) => <PlanCard plan={plan()} replacing={replacingPlan()} />}</Show>

      <Show when={standingBlocks().length}>
        <div class="card screen-card warn-card blocked">
          <h3 class="card-title">{t("ship.blockedTitle")}</h3>
          <For each={standingBlocks()}>{(b) => <p class="block-line">{blockText(b, (f) => s().fields[f])}</p>}</For>
        </div>
      </Show>

      <Show when={s().plan || s().phase === "cancelled" || s().opId}>
        <ActionsCard c={c} s={s} />
      </Show>

      <Show when={s().phase === "cancelled"}>
        <StoppedCard dryRun={s().resultDryRun} />
      </Show>

      <Show when={incomplete() ? s().result : null}>
        {(r) => <IncompleteCard result={r()} dryRun={s().resultDryRun} />}
      </Show>

      <Show when={!incomplete() ? s().result : null}>
        {(r) => <DoneCard c={c} s={s} result={r()} />}
      </Show>

      <Show when={s().error}>
        <div class="card screen-card error-card" role="alert">
          <h3 class="card-title">{t("ship.errorTitle")}</h3>
          {/* The kind the page words the refusal by: tests hold a refusal by it, not by its words. */}
          <p class="error-text" data-kind={s().errorKind ?? undefined} title={hasWhy(s().errorKind, s().errorStep) ? s().error! : undefined}>
            {shipErrorText(s().error!, s().errorKind, s().errorStep, s().errorPath)}
          </p>
          <Show when={subjectText(s().errorKind, s().errorPath, s().errorStep)}>{(line) => <p class="subject">{line()}</p>}</Show>
        </div>
      </Show>
    </section>
  );
}
