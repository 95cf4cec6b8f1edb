// What the browser itself does with a key that no handler of the page took,
// done through the engine's own editing: insertion and deletion through its
// editing commands, caret movement and selection through its selection,
// which know grapheme clusters, the dictionary's words (Chinese and Japanese
// text has no spaces) and the lines as the text wraps on screen; Tab moves the
// focus, Enter and Space press a button, Ctrl+X and Ctrl+C are the clipboard's.
// Input typed while an operation of the editor held it is played through the
// same handlers and then through this, so it changes the text exactly as it
// would have in an idle block.
//
// The table is WebKitGTK's, read key by key from real key presses in the
// window: Alt with Backspace, Delete or an arrow, Ctrl with ArrowUp or
// ArrowDown, Ctrl+Shift with Backspace or Delete, Ctrl+Y and Ctrl+U change
// nothing of the text or the caret there; Shift+Delete cuts; Ctrl with an
// arrow steps a word in the text's order, an arrow alone a character on screen.

import { selectOffsets } from "./domText";
import { shortcutLetter, typesCharacter, type KeyPress } from "./keyMaps";

type Direction = "left" | "right" | "backward" | "forward";
type Granularity = "character" | "word" | "line" | "lineboundary" | "documentboundary";

/** What the browser does with a key in editable text, a button or the page. */
export type BrowserAction =
  | { readonly kind: "insert"; readonly text: string }
  | { readonly kind: "delete"; readonly forward: boolean; readonly word: boolean }
  | { readonly kind: "move"; readonly extend: boolean; readonly direction: Direction; readonly granularity: Granularity }
  /** PageUp and PageDown: the caret goes up or down by most of the focused text's height (its end on its last line). */
  | { readonly kind: "page"; readonly extend: boolean; readonly forward: boolean }
  | { readonly kind: "selectAll" }
  | { readonly kind: "focus"; readonly backward: boolean }
  | { readonly kind: "press" }
  | { readonly kind: "clipboard"; readonly cut: boolean };

/** The browser's own action for a key press; null when it has none the editor keeps. */
export function browserActionOf(press: KeyPress): BrowserAction | null {
  if (typesCharacter(press)) return { kind: "insert", text: press.key };
  const { key, shift, control, alt } = press;
  if (key === "Tab") return control || alt ? null : { kind: "focus", backward: shift };
  if (alt) return null;
  if (key === "Enter") return control || shift ? null : { kind: "press" };
  if (control) {
    const letter = shortcutLetter(press);
    if (letter === "a" && !shift) return { kind: "selectAll" };
    if ((letter === "x" || letter === "c") && !shift) return { kind: "clipboard", cut: letter === "x" };
  }
  // Shift+Delete is the toolkit's cut (nothing with a caret alone), not a deletion.
  if (key === "Delete" && shift && !control) return { kind: "clipboard", cut: true };
  switch (key) {
    case "Backspace":
    case "Delete":
      return control && shift ? null : { kind: "delete", forward: key === "Delete", word: control };
    case "ArrowLeft":
    case "ArrowRight":
      // An arrow steps a character on screen (leftwards in right-to-left text too); with Ctrl it
      // steps a word in the text's order, whatever its direction: ← to the word before.
      return control
        ? { kind: "move", extend: shift, direction: key === "ArrowLeft" ? "backward" : "forward", granularity: "word" }
        : { kind: "move", extend: shift, direction: key === "ArrowLeft" ? "left" : "right", granularity: "character" };
    case "ArrowUp":
    case "ArrowDown":
      return control ? null : { kind: "move", extend: shift, direction: key === "ArrowUp" ? "backward" : "forward", granularity: "line" };
    case "PageUp":
    case "PageDown":
      return control ? null : { kind: "page", extend: shift, forward: key === "PageDown" };
    case "Home":
    case "End":
      return {
        kind: "move",
        extend: shift,
        direction: key === "Home" ? "backward" : "forward",
        granularity: control ? "documentboundary" : "lineboundary",
      };
    default:
      return null;
  }
}

/** Whether an element takes the engine's text editing: editable content, a text field. */
export function editsText(element: Element | null): element is HTMLElement {
  if (element instanceof HTMLTextAreaElement) return !element.disabled && !element.readOnly;
  if (element instanceof HTMLInputElement)
    return !element.disabled && !element.readOnly && /^(?:text|search|url|email|tel|password|)$/u.test(element.type);
  return element instanceof HTMLElement && element.isContentEditable;
}

/** The selection API's `modify`, which the DOM's typings leave out. */
type ModifiableSelection = Selection & { modify?: (alter: string, direction: string, granularity: string) => void };

/**
 * Does the browser's action on the focused element `target` (the page itself when nothing has the
 * focus): the engine's own editing in editable text, the focus's move for Tab, a press of a button.
 * Answers the text a cut or a copy put on the clipboard, if any.
 */
export function applyBrowserAction(action: BrowserAction, target: Element): string | null {
  const doc = target.ownerDocument;
  const selection = doc.getSelection() as ModifiableSelection | null;
  switch (action.kind) {
    case "focus":
      nextFocusable(target, action.backward)?.focus();
      return null;
    case "press":
      pressButton(target);
      return null;
    case "clipboard":
      return copyOrCut(target, action.cut);
    default:
      break;
  }
  if (!editsText(target)) {
    // Space presses a button as Enter does.
    if (action.kind === "insert" && action.text === " ") pressButton(target);
    return null;
  }
  switch (action.kind) {
    case "insert":
      doc.execCommand("insertText", false, action.text);
      return null;
    case "delete":
      if (action.word && selection?.isCollapsed) selection.modify?.("extend", action.forward ? "forward" : "backward", "word");
      doc.execCommand(action.forward ? "forwardDelete" : "delete");
      return null;
    case "move":
      selection?.modify?.(action.extend ? "extend" : "move", action.direction, action.granularity);
      return null;
    case "page":
      if (selection) movePage(selection, target, action.extend, action.forward);
      return null;
    case "selectAll":
      doc.execCommand("selectAll");
      return null;
  }
}

/**
 * What the engine selects for a second click at `offset` of a text (the word there) or a third
 * (its paragraph). The word is the dictionary's (its word breaks, which know Chinese and Japanese
 * text): the one after `offset` when it falls between two, the one before at the text's end. The
 * paragraph runs from the line break before `offset` through the line break after it.
 */
export function selectUnitAt(element: HTMLElement, offset: number, unit: "word" | "paragraph"): void {
  const text = element.textContent ?? "";
  const at = Math.min(Math.max(offset, 0), text.length);
  if (unit === "paragraph") {
    const start = text.lastIndexOf("\n", at - 1) + 1;
    const end = text.indexOf("\n", at);
    selectOffsets(element, start, end < 0 ? text.length : end + 1);
    return;
  }
  if (text === "") {
    selectOffsets(element, 0);
    return;
  }
  const word = new Intl.Segmenter(undefined, { granularity: "word" }).segment(text).containing(at < text.length ? at : at - 1);
  selectOffsets(element, word ? word.index : at, word ? word.index + word.segment.length : at);
}

/** The vertical middle of the selection's focus on screen, if it shows. */
function focusY(selection: Selection): number | null {
  if (!selection.focusNode) return null;
  const range = selection.focusNode.ownerDocument!.createRange();
  range.setStart(selection.focusNode, selection.focusOffset);
  // A page without layout (no client rectangles) shows nothing to measure.
  const box = typeof range.getClientRects === "function" ? (range.getClientRects()[0] ?? range.getBoundingClientRect()) : null;
  return box && (box.height > 0 || box.top !== 0) ? box.top + box.height / 2 : null;
}

/**
 * PageUp or PageDown in editable text, as the engine does it: the caret goes line by line as far
 * as it stays within one page of the text's own height (seven eighths of it, or all of it but 40
 * pixels, whichever is more, at most the window's); on the text's first or last line that is its
 * start or end.
 */
function movePage(selection: ModifiableSelection, target: HTMLElement, extend: boolean, forward: boolean): void {
  const view = target.ownerDocument.defaultView;
  const height = Math.min(target.clientHeight, view?.innerHeight ?? target.clientHeight);
  const distance = Math.max(Math.floor(height * 0.875), height - 40, 1);
  const start = focusY(selection);
  if (start === null) return;
  const alter = extend ? "extend" : "move";
  const direction = forward ? "forward" : "backward";
  for (let step = 0; step < 10000; step += 1) {
    const before = { node: selection.focusNode, offset: selection.focusOffset };
    const anchor = { node: selection.anchorNode, offset: selection.anchorOffset };
    selection.modify?.(alter, direction, "line");
    const moved = selection.focusNode !== before.node || selection.focusOffset !== before.offset;
    const y = focusY(selection);
    if (moved && y !== null && (forward ? y - start : start - y) <= distance) continue;
    // One line too far (or nowhere further): back to the last place within the page.
    if (moved && before.node && anchor.node) {
      if (extend) selection.setBaseAndExtent(anchor.node, anchor.offset, before.node, before.offset);
      else selection.collapse(before.node, before.offset);
    }
    return;
  }
}

/** Enter or Space on a button or a link activates it. */
function pressButton(target: Element): void {
  if ((target instanceof HTMLButtonElement && !target.disabled) || (target instanceof HTMLAnchorElement && target.href !== ""))
    target.click();
}

/**
 * The clipboard's event on `target` as the browser sends it, with a transfer the handlers fill;
 * what they put there (else the selected text) is the copied text, and a cut that no handler took
 * deletes the selection in editable text.
 */
function copyOrCut(target: Element, cut: boolean): string | null {
  const doc = target.ownerDocument;
  const transfer = new DataTransfer();
  const event = new ClipboardEvent(cut ? "cut" : "copy", { bubbles: true, cancelable: true, clipboardData: transfer });
  const handled = !target.dispatchEvent(event);
  const text = handled ? transfer.getData("text/plain") : (doc.getSelection()?.toString() ?? "");
  if (!handled && cut && editsText(target) && text !== "") doc.execCommand("delete");
  return text === "" ? null : text;
}

/** Sends the browser's paste of `text` to `target`; unhandled, the text is inserted as typed text is. */
export function pasteInto(target: Element, text: string): void {
  const transfer = new DataTransfer();
  transfer.setData("text/plain", text);
  const event = new ClipboardEvent("paste", { bubbles: true, cancelable: true, clipboardData: transfer });
  if (target.dispatchEvent(event) && editsText(target)) target.ownerDocument.execCommand("insertText", false, text);
}

const kFocusable = 'a[href], button, input, select, textarea, summary, iframe, [tabindex], [contenteditable="true"]';

/** Whether an element can take the focus from Tab: enabled, shown, not inert, not taken out of the order. */
function tabbable(element: HTMLElement): boolean {
  // Editable text with no tab index of its own is in the order (WebKit reads its tab index as -1);
  // only its root, not what nests in it.
  const explicit = element.getAttribute("tabindex");
  if (explicit !== null ? Number(explicit) < 0 : element.tabIndex < 0 && !element.isContentEditable) return false;
  if (explicit === null && element.isContentEditable && element.parentElement?.isContentEditable) return false;
  if (element.closest("[inert]") !== null) return false;
  if ((element as HTMLButtonElement).disabled === true) return false;
  if (element instanceof HTMLInputElement && element.type === "hidden") return false;
  if (element.getClientRects().length === 0) return false;
  return element.ownerDocument.defaultView?.getComputedStyle(element).visibility !== "hidden";
}

/**
 * The element Tab (Shift+Tab) moves the focus to from `from`, in the document's order of the
 * elements that take it (the page has no positive tab index); the page's first or last when
 * `from` is the page itself.
 */
export function nextFocusable(from: Element, backward: boolean): HTMLElement | null {
  const doc = from.ownerDocument;
  const all = [...doc.querySelectorAll<HTMLElement>(kFocusable)].filter(tabbable);
  if (all.length === 0) return null;
  if (from === doc.body || from === doc.documentElement) return backward ? all[all.length - 1]! : all[0]!;
  const following = (candidate: HTMLElement) => (from.compareDocumentPosition(candidate) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;
  const inside = (candidate: HTMLElement) => from.contains(candidate);
  if (backward) {
    for (let index = all.length - 1; index >= 0; index -= 1)
      if (!following(all[index]!) && !inside(all[index]!) && all[index] !== from) return all[index]!;
    return all[all.length - 1]!;
  }
  return all.find((candidate) => following(candidate) && !inside(candidate)) ?? all[0]!;
}
