// The settings' appearance choice: light, dark or following the system, with
// its status line and the warning while the choice could not be stored.

import { useEffect, useState } from "react";
import { appearanceStatusText, kAppearanceNotStoredWarning, type AppearancePreference } from "../shared/appearance";
import { getAppearanceState, setAppearancePreference, subscribeAppearance } from "../shared/appearanceRuntime";

const kOptions: ReadonlyArray<readonly [AppearancePreference, string, string]> = [
  ["light", "亮色", "☀"],
  ["dark", "暗色", "☾"],
  ["system", "跟随系统", "▭"],
];

export function AppearanceChoice() {
  const [state, setState] = useState(getAppearanceState);
  useEffect(() => subscribeAppearance(setState), []);
  return (
    <div className="appearance-choice">
      <fieldset>
        <legend>界面主题</legend>
        {kOptions.map(([value, label, icon]) => (
          <label key={value}>
            <input
              type="radio"
              name="appearance-preference"
              value={value}
              checked={state.preference === value}
              onChange={() => setAppearancePreference(value)}
            />
            <span aria-hidden="true">{icon}</span>
            {label}
          </label>
        ))}
      </fieldset>
      <p role="status" aria-live="polite">
        {appearanceStatusText(state)}
      </p>
      {state.persisted ? null : <p role="alert">{kAppearanceNotStoredWarning}</p>}
    </div>
  );
}
