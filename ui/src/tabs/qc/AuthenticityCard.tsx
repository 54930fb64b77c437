import { Show } from "solid-js";
import { percentText, t } from "../../i18n";
import { fixed, isNum, num } from "../../lib/format";
import type { Authenticity } from "../../analysis";

export function AuthenticityCard(props: { result: Authenticity }) {
  const r = () => props.result;
  const score = () => (isNum(r().score) ? Math.min(100, Math.max(0, r().score!)) : 0);
  const discrete = () => r().verdict === "likely-discrete";
  const badge = () =>
    r().verdict === "likely-discrete"
      ? t("auth.discrete")
      : r().verdict === "likely-synthetic"
        ? t("auth.synthetic")
        : t("auth.inconclusive");
  const combTip = () =>
    `comb prominence ${num(r().comb_prominence, 2)} · delay ${num(r().comb_delay_ms, 1)} ms`;
  return (
    <section class="auth panel" classList={{ good: discrete(), doubt: !discrete() }}>
      <div class="auth-head">
        <h2 class="card-title">{t("auth.title")}</h2>
        <span class="tag">{t("auth.provisional")}</span>
        <span class="badge">{badge()}</span>
      </div>
      <div class="auth-score">
        <div
          class="bar"
          role="meter"
          aria-label={t("auth.title")}
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={score()}
          aria-valuetext={`${isNum(r().score) ? fixed(r().score!, 0) : "n/a"} · ${badge()}`}
        >
          <span style={{ width: `${score()}%` }} />
        </div>
        <span class="score display">{isNum(r().score) ? fixed(r().score!, 0) : "n/a"}</span>
      </div>
      <div class="facts small">
        <div class="fact">
          <span class="label">{t("auth.heightCoherence")}</span>
          <span class="value">{num(r().height_coherence, 2)}</span>
        </div>
        <div class="fact">
          <span class="label">{t("auth.overheadRedundancy")}</span>
          <span class="value">{num(r().overhead_redundancy, 2)}</span>
        </div>
        <div class="fact">
          <span class="label">{t("auth.envelopeSimilarity")}</span>
          <span class="value">{num(r().envelope_similarity, 2)}</span>
        </div>
        <div class="fact" title={combTip()}>
          <span class="label">{t("auth.combTerm")}</span>
          <span class="value">{num(r().comb_term, 2)}</span>
        </div>
        <Show when={isNum(r().object_static_ratio)}>
          <div class="fact">
            <span class="label">{t("auth.objectStaticRatio")}</span>
            <span class="value">{percentText(fixed(r().object_static_ratio! * 100, 0))}</span>
          </div>
        </Show>
      </div>
    </section>
  );
}
