// Whether the user works at the keyboard or with the pointer, kept on the root element as
// `data-input`. A focus the page moves itself (onto a new result's heading, back onto a
// folder's row) wears its ring only for a keyboard user. `:focus-visible` alone does not
// say so in WebKit: there a focus moved by the page is shown unless the last focus came
// from a click, so a file dropped from the desktop would ring the heading for a mouse user.

export type InputMode = "keyboard" | "pointer";

/** Keys that only modify another: held for a shortcut, they say nothing of how the user works. */
const MODIFIERS = new Set(["Shift", "Control", "Alt", "Meta", "AltGraph", "CapsLock"]);

export function setInputMode(root: HTMLElement, mode: InputMode): void {
  if (root.dataset.input !== mode) root.dataset.input = mode;
}

/**
 * Follows the user's last input on `target` (the window) from now on, starting with the
 * pointer: nothing has been typed yet. A drop from the desktop reaches the page as a host
 * event, so its handler marks the pointer itself. Returns the function that stops.
 */
export function trackInputMode(root: HTMLElement, target: EventTarget): () => void {
  setInputMode(root, "pointer");
  const onKey = (e: Event) => {
    if (!MODIFIERS.has((e as KeyboardEvent).key)) setInputMode(root, "keyboard");
  };
  const onPointer = () => setInputMode(root, "pointer");
  const options = { capture: true, passive: true };
  target.addEventListener("keydown", onKey, options);
  target.addEventListener("pointerdown", onPointer, options);
  target.addEventListener("mousedown", onPointer, options);
  return () => {
    target.removeEventListener("keydown", onKey, options);
    target.removeEventListener("pointerdown", onPointer, options);
    target.removeEventListener("mousedown", onPointer, options);
  };
}
