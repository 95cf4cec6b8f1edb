// The sidebar's popup menus: placement below the trigger (a long menu scrolls
// inside the window), focus handling and keyboard movement among the enabled
// items, the focused one kept in sight.

import { useEffect, useLayoutEffect, useReducer, useRef, type ReactNode } from "react";
import { focusMenu, menuKey } from "../editor/usePopover";
import { placeMenu, type MenuKind } from "./menuPlacement";

export interface MenuItem {
  readonly label: string;
  readonly onSelect?: () => void;
  readonly disabled?: boolean;
  readonly checked?: boolean;
  readonly separatorBefore?: boolean;
  readonly note?: boolean;
}

export interface OpenMenu {
  /** Identifies the trigger; pressing the same trigger again closes the menu. */
  readonly key: string;
  readonly kind: MenuKind;
  readonly label: string;
  readonly trigger: HTMLElement;
  readonly items: readonly MenuItem[];
}

export function PopupMenu(props: {
  readonly menu: OpenMenu;
  readonly onClose: (returnFocus: boolean) => void;
  readonly children?: ReactNode;
}) {
  const { menu, onClose } = props;
  const element = useRef<HTMLDivElement>(null);
  const rect = menu.trigger.getBoundingClientRect();
  const placement = placeMenu(menu.kind, rect, { width: window.innerWidth, height: window.innerHeight });

  // A window made smaller or larger places the menu again, so that it stays inside.
  const [, replace] = useReducer((count: number) => count + 1, 0);
  useEffect(() => {
    window.addEventListener("resize", replace);
    return () => window.removeEventListener("resize", replace);
  }, []);

  useLayoutEffect(() => {
    if (element.current) focusMenu(element.current);
  }, [menu.key]);

  // A menu whose trigger left the page (its document or notebook is gone or shown elsewhere) closes.
  useEffect(() => {
    if (!menu.trigger.isConnected) onClose(false);
  });

  useEffect(() => {
    const onPointerDown = (event: PointerEvent) => {
      const target = event.target as Node | null;
      if (target && (element.current?.contains(target) || menu.trigger.contains(target))) return;
      onClose(false);
    };
    document.addEventListener("pointerdown", onPointerDown, true);
    return () => document.removeEventListener("pointerdown", onPointerDown, true);
  }, [menu, onClose]);

  const onKeyDown = (event: React.KeyboardEvent) => {
    switch (event.key) {
      case "Escape":
        event.preventDefault();
        event.stopPropagation();
        onClose(true);
        menu.trigger.focus();
        break;
      case "Tab":
        event.preventDefault();
        onClose(true);
        menu.trigger.focus();
        break;
      default:
        // The arrows, Home and End walk the enabled items, wrapping around.
        if (element.current) menuKey(event, element.current);
    }
  };

  return (
    <div
      ref={element}
      className={`popup-menu popup-menu-${menu.kind}`}
      role="menu"
      aria-label={menu.label}
      style={{ left: placement.left, top: placement.top, width: placement.width, maxHeight: placement.maxHeight }}
      onKeyDown={onKeyDown}
    >
      {menu.items.map((item, index) =>
        item.note ? (
          <p key={index} className="popup-menu-note">
            {item.label}
          </p>
        ) : (
          <div key={index}>
            {item.separatorBefore ? <hr className="popup-menu-separator" /> : null}
            <button
              type="button"
              role="menuitem"
              className="popup-menu-item"
              disabled={item.disabled}
              aria-checked={item.checked === undefined ? undefined : item.checked}
              onClick={() => {
                onClose(false);
                item.onSelect?.();
              }}
            >
              {item.checked ? (
                <span className="popup-menu-check" aria-hidden="true">
                  ✓
                </span>
              ) : null}
              {item.label}
            </button>
          </div>
        ),
      )}
      {props.children}
    </div>
  );
}
