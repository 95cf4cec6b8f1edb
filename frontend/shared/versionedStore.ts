/**
 * The change signal the page's stores share with React's
 * `useSyncExternalStore`: a version that moves on every change, and the
 * listeners told of it.
 */
export class VersionedStore {
  version = 0;
  private readonly listeners = new Set<() => void>();

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getVersion = (): number => this.version;

  changed(): void {
    this.version += 1;
    for (const listener of [...this.listeners]) listener();
  }
}
