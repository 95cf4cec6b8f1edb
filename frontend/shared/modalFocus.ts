// The keyboard of a modal dialog: while it is open the focus is inside it
// (put there when it opens, brought back when something moves it behind the
// dialog or a control it was on becomes disabled), Tab and Shift+Tab go round
// its own controls, Escape closes it wherever the focus is, and when it closes
// the focus goes back to the element that opened it. Dialogs opened over a
// dialog stack: only the topmost one holds the keyboard.

import { useEffect, useEffectEvent, useRef, type KeyboardEvent as ReactKeyboardEvent, type RefObject } from "react";

const kFocusable = [
  "button:not(:disabled)",
  "input:not(:disabled):not([type='hidden'])",
  "textarea:not(:disabled)",
  "select:not(:disabled)",
  "a[href]",
  "[tabindex]:not([tabindex='-1'])",
  "[contenteditable='true']",
].join(", ");

/** The controls of `root` that Tab reaches, in document order; hidden ones are left out. */
export function focusableIn(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(kFocusable)].filter(
    (element) => element.getClientRects().length > 0 && !element.closest("[inert]") && element.tabIndex >= 0,
  );
}

/** The element a dialog focuses when it opens: an autofocus control, else its first control past the close button. */
export function initialFocusIn(root: HTMLElement): HTMLElement {
  const marked = root.querySelector<HTMLElement>("[autofocus], [data-autofocus]");
  if (marked && focusableIn(root).includes(marked)) return marked;
  const controls = focusableIn(root);
  return controls.find((element) => !element.classList.contains("dialog-close")) ?? controls[0] ?? root;
}

/**
 * Where Tab or Shift+Tab goes from `active`: the next control of the dialog
 * going round, or null where the browser's own order already stays inside.
 */
export function tabTarget(controls: readonly HTMLElement[], active: Element | null, backwards: boolean): HTMLElement | null {
  if (controls.length === 0) return null;
  const index = active ? controls.indexOf(active as HTMLElement) : -1;
  if (index === -1) return backwards ? controls[controls.length - 1]! : controls[0]!;
  if (backwards && index === 0) return controls[controls.length - 1]!;
  if (!backwards && index === controls.length - 1) return controls[0]!;
  return null;
}

interface ModalEntry {
  readonly dialog: () => HTMLElement | null;
  readonly escape: () => void;
}

const stack: ModalEntry[] = [];

/**
 * How many lend the focus out now: the editor plays keys the person typed before the dialog
 * opened in the block they were meant for, and gives the focus back once they have landed.
 */
let lent = 0;

/**
 * Lets the focus leave the open dialog, and keys played outside it pass, until the answered
 * function is called; then the dialog holds the keyboard again.
 */
export function lendFocus(): () => void {
  lent += 1;
  let given = false;
  return () => {
    if (given) return;
    given = true;
    lent -= 1;
  };
}

function onKeyDown(event: KeyboardEvent): void {
  if (lent > 0) return;
  const top = stack[stack.length - 1];
  const dialog = top?.dialog();
  if (!top || !dialog) return;
  const inside = dialog.contains(document.activeElement);
  if (event.key === "Tab") {
    const target = tabTarget(focusableIn(dialog), inside ? document.activeElement : null, event.shiftKey);
    if (target) {
      event.preventDefault();
      target.focus();
    }
    return;
  }
  // Inside the dialog its own key handler answers Escape (it may refuse while busy); from
  // anywhere else, where that handler never hears it, the dialog closes here.
  if (event.key === "Escape" && !inside && !event.defaultPrevented) {
    event.preventDefault();
    event.stopPropagation();
    top.escape();
  }
}

function onFocusIn(event: FocusEvent): void {
  if (lent > 0) return;
  const dialog = stack[stack.length - 1]?.dialog();
  const target = event.target;
  if (!dialog || !(target instanceof Node) || dialog.contains(target)) return;
  // Something behind the dialog took the focus (a click on the page, a control focused by code).
  initialFocusIn(dialog).focus();
}

/** Whether a modal dialog is open: the window's own keys stand back while one is. */
export function modalDialogOpen(): boolean {
  return stack.length > 0;
}

/**
 * Holds the keyboard inside the dialog `ref` names while the calling
 * component is mounted; `onEscape` closes it. `returnTo` names the element to
 * focus on closing when the one that opened the dialog is gone by then (a
 * menu item whose menu closed).
 */
export function useModalFocus(ref: RefObject<HTMLElement | null>, onEscape: () => void, returnTo?: () => HTMLElement | null): void {
  // The latest callbacks, read when a key or the closing needs them.
  const escape = useEffectEvent(() => onEscape());
  const fallback = useEffectEvent(() => returnTo?.() ?? null);
  // The opener is read while the dialog first renders: by the time effects run, an autofocus
  // control or the dialog's own effects may have taken the focus already.
  const openerRef = useRef<HTMLElement | null | undefined>(undefined);
  if (openerRef.current === undefined)
    openerRef.current =
      document.activeElement instanceof HTMLElement && document.activeElement !== document.body ? document.activeElement : null;
  useEffect(() => {
    const opener = openerRef.current ?? null;
    const entry: ModalEntry = { dialog: () => ref.current, escape: () => escape() };
    stack.push(entry);
    if (stack.length === 1) {
      document.addEventListener("keydown", onKeyDown, true);
      document.addEventListener("focusin", onFocusIn, true);
    }
    const dialog = ref.current;
    // The dialog itself can hold the focus (never reached by Tab) while none of its controls can.
    if (dialog && !dialog.hasAttribute("tabindex")) dialog.tabIndex = -1;
    if (dialog && !dialog.contains(document.activeElement)) initialFocusIn(dialog).focus();
    // A control the focus was on that becomes disabled (a request started) drops the focus;
    // the dialog itself holds it meanwhile, and it goes back to that control once it can
    // take it again (the request failed and the person goes on from where they were).
    let lastControl: HTMLElement | null = null;
    const remember = (event: FocusEvent) => {
      if (event.target instanceof HTMLElement && event.target !== ref.current) lastControl = event.target;
    };
    dialog?.addEventListener("focusin", remember);
    if (
      dialog &&
      document.activeElement instanceof HTMLElement &&
      document.activeElement !== dialog &&
      dialog.contains(document.activeElement)
    )
      lastControl = document.activeElement;
    const observer = new MutationObserver(() => {
      const current = ref.current;
      if (stack[stack.length - 1] !== entry || !current) return;
      const active = document.activeElement;
      const parked = active === null || active === document.body || active === current;
      if (active instanceof HTMLElement && current.contains(active) && active !== current && active.matches(":disabled")) {
        current.focus();
      } else if (parked) {
        const back =
          lastControl?.isConnected && current.contains(lastControl) && focusableIn(current).includes(lastControl) ? lastControl : null;
        const target = back ?? (active === current ? null : initialFocusIn(current));
        if (target && target !== active) target.focus();
      }
    });
    if (dialog) observer.observe(dialog, { subtree: true, childList: true, attributes: true, attributeFilter: ["disabled"] });
    return () => {
      observer.disconnect();
      dialog?.removeEventListener("focusin", remember);
      const at = stack.indexOf(entry);
      if (at !== -1) stack.splice(at, 1);
      if (stack.length === 0) {
        document.removeEventListener("keydown", onKeyDown, true);
        document.removeEventListener("focusin", onFocusIn, true);
      }
      const active = document.activeElement;
      const focusLeftWithDialog = active === null || active === document.body || (dialog !== null && dialog.contains(active));
      if (!focusLeftWithDialog) return;
      const target = opener?.isConnected && !opener.matches(":disabled") ? opener : fallback();
      target?.focus();
    };
  }, [ref]);
}

/** Keeps Tab inside a dialog. */
export function trapTab(event: ReactKeyboardEvent<HTMLElement>): void {
  if (event.key !== "Tab") return;
  const focusable = [...event.currentTarget.querySelectorAll<HTMLElement>("button:not(:disabled), input:not(:disabled), [tabindex='0']")];
  if (focusable.length === 0) return;
  const first = focusable[0]!;
  const last = focusable[focusable.length - 1]!;
  if (event.shiftKey && document.activeElement === first) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && document.activeElement === last) {
    event.preventDefault();
    first.focus();
  }
}

/** The keys of a modal dialog: Tab stays inside it, Escape closes it and goes no further. */
export function modalDialogKeys(event: ReactKeyboardEvent<HTMLElement>, close: () => void): void {
  trapTab(event);
  if (event.key === "Escape") {
    event.stopPropagation();
    close();
  }
}
