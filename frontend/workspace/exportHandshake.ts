// The main window's side of an export's snapshot handshake: the window stays
// blocked only until the native side has taken its snapshot of the document,
// which it announces with "document-export-snapshot-ready" before it opens
// the save dialog. The request itself may run on much longer.

export interface ExportTarget {
  readonly documentId: string;
  readonly revision: number;
}

/** Registers the snapshot listener; answers its unregister function once registered. */
export type SnapshotSubscribe = (listener: (payload: unknown) => void) => Promise<() => void>;

function isSnapshotOf(payload: unknown, target: ExportTarget): boolean {
  if (typeof payload !== "object" || payload === null) return false;
  const record = payload as { documentId?: unknown; revision?: unknown };
  return record.documentId === target.documentId && record.revision === target.revision;
}

/**
 * Starts the request once the listener is registered (so the event cannot be
 * missed) and settles as soon as the snapshot of `target` is announced or the
 * request settles, whichever comes first; a request rejected before that
 * rejects the handshake. Answers the request, still running or settled.
 */
export async function runExportHandshake<T>(
  target: ExportTarget,
  subscribe: SnapshotSubscribe,
  start: () => Promise<T>,
): Promise<{ readonly answer: Promise<T> }> {
  let announce!: () => void;
  const announced = new Promise<void>((resolve) => (announce = resolve));
  const unsubscribe = await subscribe((payload) => {
    if (isSnapshotOf(payload, target)) announce();
  });
  try {
    const answer = start();
    // A rejection of the request ends the handshake with its error; a later
    // one is the caller's to handle through `answer`.
    await Promise.race([announced, answer]);
    return { answer };
  } finally {
    unsubscribe();
  }
}
