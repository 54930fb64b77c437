import { For, Show, createEffect, createMemo, createSignal, onCleanup, onMount } from "solid-js";
import { labelled, lang, spaced, t } from "../../i18n";
import { clampText } from "../../lib/lineClamp";
import { joinKatakana } from "../../lib/japaneseWords";
import { num, truePeakText } from "../../lib/format";
import { statusClass } from "../../lib/verdict";
import { fileRowText, fileErrorTip } from "../../lib/fileErrors";
import { cutMiddle, textWidth } from "../../lib/midCut";
import { createVirtualList } from "../../lib/virtualList";
import { byStatus, leftByStop, OTHER_STANDINGS, rowReason, standingOf, reasonText } from "../../state/batch";
import type { BatchEntry } from "../../analysis";
import { ErrorLine } from "../../components/ErrorLine";
import { Pill } from "../../components/Pill";
import { batchCounts, entryStatus } from "./model";
import { RunStatus } from "./RunStatus";
import type { QcInputs } from "./inputs";

/** The row's reason: the error of a file that could not be checked, else its first failing (else warning) check. */
function detail(e: BatchEntry): { text: string; tip: string } {
  if (e.error != null) return { text: fileRowText(e.error), tip: fileErrorTip(e.error) };
  const reason = rowReason(e);
  const p = e.analysis?.probe;
  const layout = p ? `${p.channels ?? "n/a"}ch · ${p.beds?.length ?? 0}bed/${p.objects?.length ?? 0}obj` : "n/a";
  if (!reason) return { text: layout, tip: layout };
  const expected = reason.expected && t("punct.parens", { text: labelled(t("th.expected"), reason.expected) });
  const text = reasonText(reason);
  // Under the pointer the same words first, then whatever of the finding they leave out.
  const found = text.includes(reason.actual.trim()) ? text : text + t("punct.clauses") + reason.actual.trim();
  const tip = [found, expected].filter((part): part is string => !!part).reduce(spaced);
  return { text, tip };
}

/** The width a name has in its cell and the font it is drawn in; no width until measured. */
interface NameBox {
  width: number;
  font: string;
}

/** A file name cut in the middle, so the end that tells similar files apart stays readable. */
function MidCut(props: { name: string; box: NameBox }) {
  // Until the cell is measured the head is cut by the style sheet alone.
  const parts = () => (props.box.width > 0 && props.box.font ? cutMiddle(props.name, props.box.width, (s) => textWidth(props.box.font, s)) : [props.name, ""]);
  return (
    <span class="mid-cut">
      <span class="mc-head">{parts()[0]}</span>
      <Show when={parts()[1]}>
        <span class="mc-tail">{parts()[1]}</span>
      </Show>
    </span>
  );
}

/**
 * A row's reason on at most two lines, cut with "…" by the page (the window's engine draws no
 * ellipsis for a clamp), again whenever the table's width or the language changes.
 */
function TwoLines(props: { text: string; width: number }) {
  let el!: HTMLSpanElement;
  createEffect(() => {
    const text = lang() === "ja" ? joinKatakana(props.text) : props.text;
    void props.width;
    // A row drawn before it is laid out is cut once it is.
    if (!clampText(el, text) && el.clientWidth === 0) requestAnimationFrame(() => el.isConnected && clampText(el, text));
  });
  return <span class="two-lines" ref={el} />;
}

/** Failures first, or the folder's order; kept while the page lives, as a user expects a sort to stay. */
const [failuresFirst, setFailuresFirst] = createSignal(false);

/** The pill of a row that was not checked: its standing, in the words of the count line. */
const STANDING_PILL = {
  unreadable: "batch.pill.unreadable",
  not_analysed: "batch.pill.notAnalysed",
  not_a_file: "batch.pill.notAFile",
  stopped: "batch.pill.stopped",
} as const;

function pillOf(e: BatchEntry): string | undefined {
  const s = standingOf(e);
  return s in STANDING_PILL ? t(STANDING_PILL[s as keyof typeof STANDING_PILL]) : undefined;
}

/** The count line's words for the standings it names only when some row holds them. */
const STANDING_TEXT = {
  incomplete: "batch.incomplete",
  no_target: "batch.noTarget",
  unreadable: "batch.unreadable",
  not_analysed: "batch.notAnalysed",
  not_a_file: "batch.notAFile",
  stopped: "batch.stopped",
} as const;

export function BatchTable(props: QcInputs & { rows: BatchEntry[] }) {
  const counts = createMemo(() => batchCounts(props.rows));
  const shown = createMemo(() => {
    const finished = props.rows.filter((r) => !leftByStop(r));
    return failuresFirst() ? byStatus(finished) : finished;
  });
  const partial = () => counts().stopped > 0;
  const countItems = () => [
    t("batch.pass", { n: counts().pass }),
    t("batch.warn", { n: counts().warn }),
    t("batch.fail", { n: counts().fail }),
    ...OTHER_STANDINGS.filter((k) => counts()[k] > 0).map((k) => t(STANDING_TEXT[k], { n: counts()[k] })),
  ];
  const list = createVirtualList({ items: shown, key: () => props.rows, gapPx: 4 });
  const windowed = list.view;

  function open(row: BatchEntry, index: number): void {
    list.remember(index);
    props.qc.openBatchRow(row);
    // The card starts at its head, not where the row sat in the list.
    const main = list.scroller();
    if (main) main.scrollTop = 0;
  }

  // Back from a row, the focus returns to it; a new batch takes the focus that fell to the
  // page, on its heading, so Tab and a screen reader start there.
  let heading: HTMLHeadingElement | undefined;
  onMount(() => {
    list.restoredRow()?.querySelector<HTMLButtonElement>("button.row-open")?.focus({ preventScroll: true });
    const active = document.activeElement;
    if (!active || active === document.body) heading?.focus({ preventScroll: true });
  });

  // The names' cell width, measured on the column's head (same side padding as its cells),
  // and again whenever the table changes width.
  let nameHead: HTMLTableCellElement | undefined;
  const [nameBox, setNameBox] = createSignal<NameBox>({ width: 0, font: "" });
  const measureNames = () => {
    const sample = nameHead?.closest("table")?.querySelector(".batch-row td.name .mid-cut");
    if (!nameHead || !sample) return;
    const cs = getComputedStyle(nameHead);
    // A pixel to spare, so rounding never lets the style sheet cut the head a second time.
    const width = nameHead.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight) - 1;
    const font = getComputedStyle(sample).font;
    const now = nameBox();
    if (now.width !== width || now.font !== font) setNameBox({ width, font });
  };
  onMount(() => {
    if (!nameHead) return;
    const observer = new ResizeObserver(measureNames);
    observer.observe(nameHead);
    void document.fonts?.ready.then(measureNames);
    onCleanup(() => observer.disconnect());
  });

  const title = () =>
    partial()
      ? t("triage.partialTitle", { done: props.rows.length - counts().stopped, total: props.rows.length })
      : `${t("batch.batch")} · ${t("batch.files", { n: props.rows.length })}`;

  return (
    <div class="batch card">
      <RunStatus {...props} />
      <ErrorLine text={props.state.error()} />
      <div class="batch-head">
        <h2 class="card-title" tabIndex={-1} ref={heading}>
          {title()}
        </h2>
        <Show when={props.rows.length > 1}>
          <button
            type="button"
            class="btn small order"
            aria-pressed={failuresFirst()}
            onClick={() => {
              setFailuresFirst(!failuresFirst());
              list.measure();
            }}
          >
            {t("triage.failuresFirst")}
          </button>
        </Show>
      </div>
      <Show when={props.rows.length > 0}>
        <p class="summary" role="status">
          {/* Each count is one unbroken item that carries the mark after it: the line breaks
              only between items, and a wrapped line starts with a count, never with "·". */}
          <For each={countItems()}>
            {(item, i) => (
              <>
                {i() > 0 ? " " : ""}
                <span class="nowrap">{i() < countItems().length - 1 ? `${item} ·` : item}</span>
              </>
            )}
          </For>
        </p>
      </Show>
      <Show when={partial() && !props.state.busy()}>
        <div class="partial-line">
          <p>{t("triage.partialNote")}</p>
          <button type="button" class="btn small" onClick={() => props.qc.checkRest()}>
            {t("triage.checkRest", { n: counts().stopped })}
          </button>
        </div>
      </Show>
      <Show when={props.rows.length > 0} fallback={<p class="batch-empty dim">{t("view.batchEmpty")}</p>}>
        <table class="batch-table">
          <thead>
            <tr>
              <th class="status">{t("th.status")}</th>
              <th class="name" ref={nameHead}>
                {t("th.file")}
              </th>
              <th class="detail">{t("th.details")}</th>
              <th class="num lufs">{t("th.integrated")}</th>
              <th class="num tp">{t("th.truePeak")}</th>
            </tr>
          </thead>
          <tbody ref={list.ref}>
            <Show when={windowed().before > 0}>
              <tr class="spacer" aria-hidden="true" style={{ height: `${windowed().before * list.rowPx()}px` }} />
            </Show>
            <For each={windowed().rows}>
              {(row, at) => {
                const index = () => windowed().start + at();
                const status = entryStatus(row);
                const lufs = row.analysis?.loudness?.integrated_lufs;
                const tp = row.analysis?.loudness?.true_peak_dbtp;
                const openable = !!row.analysis && !!row.path;
                // Read again on a change of language, as the rest of the row is.
                const d = () => detail(row);
                return (
                  <tr
                    class={`batch-row tint ${statusClass(status)}${openable ? " openable" : ""}`}
                    data-row={index()}
                    onClick={() => openable && open(row, index())}
                  >
                    <td class="status">
                      <Pill status={status} text={pillOf(row)} standing={!!pillOf(row)} />
                    </td>
                    <td class="name">
                      {/* The file name is the row's control: a button, so it is announced and reached as one. */}
                      <Show when={openable} fallback={<span class="cut" title={row.path ?? row.name}><MidCut name={row.name} box={nameBox()} /></span>}>
                        <button
                          type="button"
                          class="row-open"
                          title={row.path ?? undefined}
                          aria-label={row.name}
                          onClick={(e) => {
                            e.stopPropagation();
                            open(row, index());
                          }}
                        >
                          <MidCut name={row.name} box={nameBox()} />
                        </button>
                      </Show>
                    </td>
                    <Show
                      when={row.error == null}
                      fallback={
                        // Red only for a file that failed; one set aside (not analysed, no file, stopped) is grey as its pill.
                        <td class="detail" classList={{ error: status === "Fail", reason: status !== "Fail" }} colSpan={3} title={d().tip}>
                          <TwoLines text={d().text} width={nameBox().width} />
                        </td>
                      }
                    >
                      <td class="detail" classList={{ reason: d().text !== d().tip || !!rowReason(row) }} title={d().tip}>
                        <TwoLines text={d().text} width={nameBox().width} />
                      </td>
                      <td class="num">{typeof lufs === "number" ? num(lufs, 1, "LUFS") : ""}</td>
                      <td class="num">{typeof tp === "number" ? truePeakText(tp, row.analysis?.loudness?.basis) : ""}</td>
                    </Show>
                  </tr>
                );
              }}
            </For>
            <Show when={windowed().after > 0}>
              <tr class="spacer" aria-hidden="true" style={{ height: `${windowed().after * list.rowPx()}px` }} />
            </Show>
          </tbody>
        </table>
      </Show>
    </div>
  );
}
