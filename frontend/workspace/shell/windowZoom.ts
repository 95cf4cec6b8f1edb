// The main window's zoom: the factor asked of the window, one change at a time, and the native
// traffic lights kept in place after each change, resize and focus.

import { useCallback, useEffect, useRef, useState } from "react";
import { windowClient } from "../../client/windowClient";
import { nextZoom } from "../zoom";

export function useWindowZoom(): { readonly appliedZoom: number; readonly changeZoom: (action: "in" | "out" | "reset") => void } {
  const zoom = useRef({ applied: 1, chain: Promise.resolve() as Promise<void>, syncTimers: [] as ReturnType<typeof setTimeout>[] });
  const [appliedZoom, setAppliedZoom] = useState(1);
  const syncZoom = useCallback((factor: number) => {
    for (const timer of zoom.current.syncTimers) clearTimeout(timer);
    const send = () => void windowClient.syncTrafficLights(factor).catch(() => undefined);
    requestAnimationFrame(send);
    zoom.current.syncTimers = [setTimeout(send, 60), setTimeout(send, 180)];
  }, []);
  const changeZoom = useCallback(
    (action: "in" | "out" | "reset") => {
      const state = zoom.current;
      state.chain = state.chain.then(async () => {
        const factor = nextZoom(state.applied, action);
        try {
          await windowClient.setZoom(factor);
          state.applied = factor;
          setAppliedZoom(factor);
        } catch {
          // The last applied factor stays.
        }
        syncZoom(state.applied);
      });
    },
    [syncZoom],
  );
  useEffect(() => {
    const onResize = () => syncZoom(zoom.current.applied);
    window.addEventListener("resize", onResize);
    window.addEventListener("focus", onResize);
    return () => {
      window.removeEventListener("resize", onResize);
      window.removeEventListener("focus", onResize);
    };
  }, [syncZoom]);

  return { appliedZoom, changeZoom };
}
