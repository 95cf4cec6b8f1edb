// The update button of the sidebar's account zone and the polite live region
// that announces the update's state.

import { useSyncExternalStore } from "react";
import { updateButtonView, type ClientUpdater } from "./clientUpdater";

export function UpdateButton(props: { readonly updater: ClientUpdater; readonly accountChanging: boolean; readonly onPress: () => void }) {
  const state = useSyncExternalStore(props.updater.subscribe, props.updater.getSnapshot);
  const view = updateButtonView(state, props.accountChanging);
  return (
    <>
      <span className="visually-hidden" role="status" aria-live="polite">
        {props.updater.announcement()}
      </span>
      {view.visible ? (
        <button
          type="button"
          className="sidebar-update-button"
          aria-label={view.accessibleName}
          title={view.tooltip}
          aria-busy={view.busy}
          disabled={view.disabled}
          data-icon={view.icon}
          onClick={props.onPress}
        >
          <span className={view.icon === "spinner" ? "update-icon update-icon-spinning" : "update-icon"} aria-hidden="true">
            {view.icon === "error" ? "!" : view.icon === "spinner" ? "↻" : "↓"}
          </span>
          <span className="visually-hidden">{view.label}</span>
        </button>
      ) : null}
    </>
  );
}
