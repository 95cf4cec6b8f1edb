// The sidebar's popup menus: placement below the trigger, focus handling and
// keyboard movement among the enabled items.

import { useEffect, useLayoutEffect, useRef, type ReactNode } from "react";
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

function enabledItems(menu: HTMLElement): HTMLButtonElement[] {
  return [...menu.querySelectorAll<HTMLButtonElement>("button[role=menuitem]:not(:disabled)")];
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

  useLayoutEffect(() => {
    if (element.current) enabledItems(element.current)[0]?.focus();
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
    const items = element.current ? enabledItems(element.current) : [];
    const index = items.indexOf(document.activeElement as HTMLButtonElement);
    const focusAt = (at: number) => items[(at + items.length) % items.length]?.focus();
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
      case "ArrowDown":
        event.preventDefault();
        focusAt(index + 1);
        break;
      case "ArrowUp":
        event.preventDefault();
        focusAt(index < 0 ? -1 : index - 1);
        break;
      case "Home":
        event.preventDefault();
        focusAt(0);
        break;
      case "End":
        event.preventDefault();
        focusAt(-1);
        break;
    }
  };

  return (
    <div
      ref={element}
      className={`popup-menu popup-menu-${menu.kind}`}
      role="menu"
      aria-label={menu.label}
      style={{ left: placement.left, top: placement.top, width: placement.width }}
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
