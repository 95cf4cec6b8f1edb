// What every menu of the editor does once open: it is placed where all of it
// can be seen (see popoverPlacement.ts) and, when it takes the keyboard, its
// items are walked with the arrows, Home and End.

import { type KeyboardEvent, type RefObject, useEffect, useLayoutEffect } from "react";
import { placePopover, visibleBounds } from "./popoverPlacement";

/**
 * Places the absolutely positioned popover in `popover` next to what `anchor`
 * answers, after every render (its items change with a query). Its CSS
 * position is where it starts from: its left edge is kept when it fits.
 */
export function usePlacedPopover(popover: RefObject<HTMLElement | null>, anchor: () => Element | null | undefined): void {
  useLayoutEffect(() => {
    const element = popover.current;
    const trigger = anchor();
    if (element && trigger) placeNextTo(element, trigger);
  });
}

/** Moves the absolutely positioned `element` to its place next to `trigger` (see `placePopover`). */
function placeNextTo(element: HTMLElement, trigger: Element): void {
  const style = element.style;
  style.top = "";
  style.left = "";
  style.bottom = "";
  style.maxHeight = "";
  style.boxSizing = "";
  const natural = element.getBoundingClientRect();
  const placed = placePopover(
    trigger.getBoundingClientRect(),
    { width: natural.width, height: natural.height },
    visibleBounds(element),
    natural.left,
  );
  const parent = element.offsetParent;
  const origin = parent ? parent.getBoundingClientRect() : { left: 0, top: 0 };
  const edgeLeft = parent ? parent.clientLeft - parent.scrollLeft : 0;
  const edgeTop = parent ? parent.clientTop - parent.scrollTop : 0;
  style.left = `${placed.left - origin.left - edgeLeft}px`;
  style.top = `${placed.top - origin.top - edgeTop}px`;
  style.bottom = "auto";
  if (placed.maxHeight !== null) {
    // The height it is given is the whole box's, border and padding included.
    style.boxSizing = "border-box";
    style.maxHeight = `${placed.maxHeight}px`;
  }
  element.dataset.side = placed.side;
}

/** Scrolls what holds `element` until it can be seen (where the page can scroll at all). */
export function bringIntoView(element: Element | null | undefined, block: ScrollLogicalPosition = "nearest"): void {
  if (element && typeof element.scrollIntoView === "function") element.scrollIntoView({ block });
}

/** The items of a menu or toolbar that can take focus, in order. */
export function menuItems(container: HTMLElement): HTMLElement[] {
  return [...container.querySelectorAll<HTMLElement>("button, [role^='menuitem']")].filter(
    (item) => !(item as HTMLButtonElement).disabled && item.getAttribute("aria-disabled") !== "true",
  );
}

/** Focuses `preferred` when it can take focus, else the first item; false when there is none. */
export function focusMenu(container: HTMLElement, preferred?: HTMLElement | null): boolean {
  const items = menuItems(container);
  const target = preferred && items.includes(preferred) ? preferred : items[0];
  if (!target) return false;
  target.focus({ preventScroll: true });
  bringIntoView(target);
  return true;
}

/**
 * Moves the focus among a menu's items for the arrows (Up and Down; with
 * `both`, Left and Right too, as a toolbar whose buttons wrap), Home and End,
 * wrapping at the ends. Answers whether the key was used.
 */
export function menuKey(event: KeyboardEvent, container: HTMLElement, both = false): boolean {
  if (event.altKey || event.ctrlKey || event.metaKey) return false;
  const forward = event.key === "ArrowDown" || (both && event.key === "ArrowRight");
  const backward = event.key === "ArrowUp" || (both && event.key === "ArrowLeft");
  if (!forward && !backward && event.key !== "Home" && event.key !== "End") return false;
  const items = menuItems(container);
  if (items.length === 0) return false;
  const current = items.indexOf(document.activeElement as HTMLElement);
  const next =
    event.key === "Home"
      ? 0
      : event.key === "End"
        ? items.length - 1
        : current < 0
          ? forward
            ? 0
            : items.length - 1
          : (current + (forward ? 1 : -1) + items.length) % items.length;
  event.preventDefault();
  event.stopPropagation();
  items[next]!.focus({ preventScroll: true });
  bringIntoView(items[next]);
  return true;
}

/**
 * A kind menu that takes the keyboard when it opens, on its checked item (else
 * its first), and walks its items with the arrows, Home and End; Escape hands
 * the keyboard back through `onEscape`. Answers the menu's key handler.
 */
export function useKindMenuKeys(menu: RefObject<HTMLElement | null>, onEscape: () => void): (event: KeyboardEvent) => void {
  useEffect(() => {
    const element = menu.current;
    if (element) focusMenu(element, element.querySelector<HTMLElement>("[aria-checked='true']"));
  }, [menu]);
  return (event) => {
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      onEscape();
      return;
    }
    if (menu.current) menuKey(event, menu.current);
  };
}
