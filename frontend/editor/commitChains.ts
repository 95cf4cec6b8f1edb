// One promise chain per key (a block): tasks of a key run one after another,
// a failed task does not stop the next, and a caller can wait until the chains
// of some keys are empty (before a structural operation on those blocks).

export class CommitChains {
  private readonly tails = new Map<string, Promise<void>>();
  private readonly counts = new Map<string, number>();

  /** Runs `task` after every earlier task of `key`; answers the task's own result. */
  run<T>(key: string, task: () => Promise<T>): Promise<T> {
    const previous = this.tails.get(key) ?? Promise.resolve();
    this.counts.set(key, (this.counts.get(key) ?? 0) + 1);
    const result = previous.then(task);
    const tail = result.then(
      () => undefined,
      () => undefined,
    );
    this.tails.set(key, tail);
    void tail.then(() => {
      const left = (this.counts.get(key) ?? 1) - 1;
      if (left === 0) {
        this.counts.delete(key);
        if (this.tails.get(key) === tail) this.tails.delete(key);
      } else {
        this.counts.set(key, left);
      }
    });
    return result;
  }

  /** How many tasks of `key` are queued or running. */
  pending(key: string): number {
    return this.counts.get(key) ?? 0;
  }

  /** Resolves once the chains of every key are empty, including tasks added meanwhile. */
  async idle(keys: Iterable<string>): Promise<void> {
    const wanted = [...keys];
    for (;;) {
      const tails = wanted.map((key) => this.tails.get(key)).filter((tail): tail is Promise<void> => tail !== undefined);
      if (tails.length === 0) return;
      await Promise.all(tails);
      // Let the bookkeeping of the finished tails run before looking again.
      await Promise.resolve();
    }
  }
}
