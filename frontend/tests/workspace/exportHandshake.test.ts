import { describe, expect, it } from "vitest";
import { runExportHandshake, type SnapshotSubscribe } from "../../workspace/exportHandshake";

/** A subscription that records its order of use and lets the test announce payloads. */
function fakeSubscription(log: string[]) {
  let listener: ((payload: unknown) => void) | null = null;
  const subscribe: SnapshotSubscribe = async (registered) => {
    await Promise.resolve();
    listener = registered;
    log.push("registered");
    return () => {
      listener = null;
      log.push("unregistered");
    };
  };
  return { subscribe, announce: (payload: unknown) => listener?.(payload), listening: () => listener !== null };
}

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((done, fail) => {
    resolve = done;
    reject = fail;
  });
  return { promise, resolve, reject };
}

const target = { documentId: "d1", revision: 4 };

describe("runExportHandshake", () => {
  const cases: {
    name: string;
    payloads: unknown[];
    settle: "none" | "resolve" | "reject";
    outcome: "settled" | "rejected";
    answerPending: boolean;
  }[] = [
    {
      name: "the snapshot of the target unblocks while the request runs",
      payloads: [{ documentId: "d1", revision: 4 }],
      settle: "none",
      outcome: "settled",
      answerPending: true,
    },
    {
      name: "another revision or document does not count; the request's end does",
      payloads: [{ documentId: "d1", revision: 3 }, { documentId: "d2", revision: 4 }, null, "d1"],
      settle: "resolve",
      outcome: "settled",
      answerPending: false,
    },
    {
      name: "a request rejected before the snapshot rejects the handshake",
      payloads: [],
      settle: "reject",
      outcome: "rejected",
      answerPending: false,
    },
  ];
  it.each(cases)("$name", async (c) => {
    const log: string[] = [];
    const fake = fakeSubscription(log);
    const request = deferred<string>();
    const handshake = runExportHandshake(target, fake.subscribe, () => {
      log.push("started");
      return request.promise;
    });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(log).toEqual(["registered", "started"]);
    for (const payload of c.payloads) fake.announce(payload);
    if (c.settle === "resolve") request.resolve("saved");
    if (c.settle === "reject") request.reject(new Error("refused"));
    let settled: "settled" | "rejected";
    let answer: Promise<string> | null = null;
    try {
      answer = (await handshake).answer;
      settled = "settled";
    } catch {
      settled = "rejected";
    }
    expect(settled).toBe(c.outcome);
    expect(fake.listening()).toBe(false);
    expect(log.at(-1)).toBe("unregistered");
    if (answer) {
      let done = false;
      void answer.then(() => (done = true));
      await new Promise((resolve) => setTimeout(resolve, 0));
      expect(done).toBe(!c.answerPending);
      request.resolve("saved");
      await expect(answer).resolves.toBe("saved");
    }
  });
});
