// Where the strip flow shows itself: its button row under a "Silent objects" Warn row, its
// notice inline under the result's heading, and the notice strip under the top bar.
import { Show, type Accessor } from "solid-js";
import { labelled, t } from "../i18n";
import { useController } from "../lib/useController";
import { displayName, type StripFlow, type StripPhase } from "./flow";

/** What the views follow of the frame: the flow's texts depend on the file and tab on show. */
export interface StripSeen {
  currentPath: Accessor<string | null>;
  tab: Accessor<string>;
  analysis: Accessor<unknown>;
  busy: Accessor<boolean>;
}

const PHASE_KEYS = { checking: "strip.checking", saving: "strip.saving", writing: "strip.busy" } as const;

export function StripButtonRow(props: { seen: StripSeen; flow: StripFlow }) {
  const s = useController(props.flow);
  const seen = props.seen;
  const offered = s.select(() => props.flow.offered(seen.currentPath()));
  const label = () => {
    const { target, phase } = s();
    if (!target || !phase) return t("strip.button");
    const text = t(PHASE_KEYS[phase as StripPhase]);
    return target === seen.currentPath() ? text : labelled(displayName(target, seen.currentPath()), text);
  };
  return (
    <Show when={offered()}>
      <tr class="strip-row">
        <td />
        <td colSpan={3}>
          <div class="strip-actions">
            <button type="button" class="btn small strip-button" disabled={seen.busy() || !!s().target} onClick={() => void props.flow.start()}>
              {label()}
            </button>
            <span class="dim small">{t("strip.hint")}</span>
          </div>
        </td>
      </tr>
    </Show>
  );
}

/**
 * A notice that appears is brought into view: after the re-check of a new master, or a
 * refusal while the reader is down at the button, it is the one thing they came to read.
 */
function showOnce(el: HTMLElement) {
  requestAnimationFrame(() => {
    if (el.isConnected) el.scrollIntoView({ block: "nearest" });
  });
}

export function StripNoticeInline(props: { seen: StripSeen; flow: StripFlow }) {
  const s = useController(props.flow);
  const notice = () => {
    const n = s().notice;
    props.seen.currentPath();
    props.seen.tab();
    props.seen.analysis();
    return n && props.flow.inline(n) ? n : null;
  };
  return (
    <Show when={notice()}>
      {(n) => (
        <p class="strip-notice" classList={{ error: n().error }} role={n().error ? "alert" : "status"} title={n().detail} ref={showOnce}>
          {n().text}
        </p>
      )}
    </Show>
  );
}

export function StripNoticeBar(props: { seen: StripSeen; flow: StripFlow }) {
  const s = useController(props.flow);
  const text = () => {
    s();
    props.seen.currentPath();
    props.seen.tab();
    props.seen.analysis();
    return props.flow.stripText();
  };
  return (
    <Show when={text()}>
      <div class="notice-strip" classList={{ error: !!s().notice?.error }} role={s().notice?.error ? "alert" : "status"}>
        <span class="text" title={s().notice?.detail}>{text()}</span>
        <button type="button" class="icon-btn dismiss" aria-label={t("strip.dismissAria")} title={t("strip.dismissAria")} onClick={() => props.flow.clearNotice()}>
          ×
        </button>
      </div>
    </Show>
  );
}
