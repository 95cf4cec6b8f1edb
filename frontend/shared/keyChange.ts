// State that belongs to one key (an account, a document, a task) is reset while rendering, the
// moment the key changes, instead of in an effect after a render that showed it for the old key.

import { useState } from "react";

/** Whether `key` differs from the one of this component's last render. */
export function useKeyChanged(key: unknown): boolean {
  const [seen, setSeen] = useState(key);
  if (Object.is(seen, key)) return false;
  setSeen(key);
  return true;
}
