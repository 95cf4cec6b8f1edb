// A stand-in for the page's ResizeObserver, which jsdom lacks: every
// observer's callback is kept, for a test to call when it has changed a size.

export interface ResizeObserverStub {
  /** Calls every observer made since the stub was installed. */
  resize(): void;
  /** Takes the stand-in away again. */
  remove(): void;
}

export function installResizeObserverStub(): ResizeObserverStub {
  const callbacks: (() => void)[] = [];
  (globalThis as { ResizeObserver?: unknown }).ResizeObserver = class {
    constructor(callback: () => void) {
      callbacks.push(callback);
    }
    observe() {}
    disconnect() {}
  };
  return {
    resize: () => callbacks.forEach((callback) => callback()),
    remove: () => delete (globalThis as { ResizeObserver?: unknown }).ResizeObserver,
  };
}
