// Japanese sets no spaces between words, and a line may break between any two of its
// characters, so the window broke katakana words ("クリッ / ク", "アーテ / ィスト").
// `word-break: keep-all` keeps them whole in Chromium, but in WebKit it leaves a Japanese
// sentence no break at all, not even after "、" or "。", and the line runs out of its card.
// So on a Japanese page the letters of each katakana word are joined by U+2060 WORD JOINER,
// which forbids a break between them and draws nothing; the line still breaks anywhere else.
// A copy takes the joiners out again.

const WJ = "\u2060";
// Katakana letters, the long-vowel mark and the small letters; not the middle dot "・",
// which stands between words.
const PAIR = /([\u30a1-\u30fa\u30fc-\u30ff\u31f0-\u31ff])(?=[\u30a1-\u30fa\u30fc-\u30ff\u31f0-\u31ff])/g;

/** The text with every katakana word's letters joined; a text already joined comes back as it is. */
export function joinKatakana(text: string): string {
  return text.replace(PAIR, `$1${WJ}`);
}

/** The text as the user meant to copy it: without the joiners. */
export function withoutJoiners(text: string): string {
  return text.replaceAll(WJ, "");
}

function join(node: Node): void {
  if (node.nodeType === Node.TEXT_NODE) {
    const text = node as Text;
    // What the user types is left as typed.
    if (text.parentElement?.closest("textarea, [contenteditable]")) return;
    const joined = joinKatakana(text.data);
    if (joined !== text.data) text.data = joined;
  } else if (node.nodeType === Node.ELEMENT_NODE) {
    const walker = document.createTreeWalker(node, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) join(n);
  }
}

/**
 * Joins the katakana words of every text under `root` while `japanese()` holds, as the page
 * draws and redraws them, and takes the joiners out of what is copied. Returns the function
 * that stops.
 */
export function keepKatakanaWords(root: HTMLElement, japanese: () => boolean): () => void {
  const observer = new MutationObserver((records) => {
    if (!japanese()) return;
    for (const r of records) {
      if (r.type === "characterData") join(r.target);
      else r.addedNodes.forEach(join);
    }
  });
  observer.observe(root, { subtree: true, childList: true, characterData: true });
  // The page may turn Japanese after its texts changed: all of it is joined then.
  const language = new MutationObserver(() => japanese() && join(root));
  language.observe(root.ownerDocument.documentElement, { attributes: true, attributeFilter: ["lang"] });
  if (japanese()) join(root);
  const onCopy = (e: ClipboardEvent) => {
    const selected = document.getSelection()?.toString() ?? "";
    if (!selected.includes(WJ) || !e.clipboardData) return;
    e.clipboardData.setData("text/plain", withoutJoiners(selected));
    e.preventDefault();
  };
  root.ownerDocument.addEventListener("copy", onCopy);
  return () => {
    observer.disconnect();
    language.disconnect();
    root.ownerDocument.removeEventListener("copy", onCopy);
  };
}
