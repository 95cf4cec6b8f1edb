import { afterEach, describe, expect, it, vi } from "vitest";
import {
  installIpcBridge,
  kLargeBodyChars,
  kReadAnswerCommand,
  type BridgeHost,
  type BridgeMessage,
  type EventDelivery,
} from "../../bridge/ipcBridge";

interface InstalledBridge {
  invoke(command: string, args?: unknown, options?: { headers?: Record<string, string> }): Promise<unknown>;
  listen(event: string, callback: (delivery: EventDelivery) => void): () => boolean;
}

interface Page extends BridgeHost {
  readonly posted: BridgeMessage[];
  /** The answer text the shell gives to the next call. */
  answer: string;
  /** The shell's replies to the page's reads of a large answer, in order ("x" once they run out). */
  pieces: string[];
  __orvoIpc: InstalledBridge;
  __orvoIpcEvent(event: string, payloadJson: string): void;
  __orvoIpcSentCommands?: () => string[];
}

/**
 * How the fake shell hands back its reply string: as the text of an Error the promise rejects with
 * (as the shell does) or as the promise's value.
 */
type ReplyForm = "error" | "value";
const replied = (form: ReplyForm, text: string): Promise<string> =>
  form === "error" ? Promise.reject(new Error(text)) : Promise.resolve(text);

function page(key = "k3y", recordSent = false, form: ReplyForm = "error"): Page {
  const posted: BridgeMessage[] = [];
  const host = {
    posted,
    answer: "1null",
    pieces: [] as string[],
    webkit: {
      messageHandlers: {
        orvoIpc: {
          postMessage: (message: BridgeMessage) => {
            posted.push(message);
            if (message.command === kReadAnswerCommand) return replied(form, host.pieces.shift() ?? "x");
            return replied(form, host.answer);
          },
        },
      },
    },
  };
  installIpcBridge(host as unknown as BridgeHost, key, recordSent);
  return host as unknown as Page;
}

afterEach(() => {
  vi.restoreAllMocks();
});

describe("invoke", () => {
  const bodies: Array<[string, unknown, Partial<BridgeMessage>]> = [
    ["an object travels as its JSON text", { path: "/a", n: 1 }, { json: '{"path":"/a","n":1}' }],
    ["no arguments travel as an empty object", undefined, { json: "{}" }],
    ["null stays null", null, { json: "null" }],
    ["an ArrayBuffer travels as base64", new Uint8Array([0, 1, 254, 255]).buffer, { raw: "AAH+/w==" }],
    ["a typed array sends only the bytes it views", new Uint8Array([9, 104, 105, 9]).subarray(1, 3), { raw: "aGk=" }],
    ["a DataView is a raw body too", new DataView(new Uint8Array([111, 107]).buffer), { raw: "b2s=" }],
  ];
  it.each(bodies)("%s", async (_name, args, expected) => {
    const shell = page();
    await shell.__orvoIpc.invoke("load_source_file", args);
    expect(shell.posted).toEqual([{ key: "k3y", command: "load_source_file", headers: "{}", ...expected }]);
  });

  it("sends the headers as JSON text", async () => {
    const shell = page();
    await shell.__orvoIpc.invoke("import_source_file", new Uint8Array([1]), { headers: { "x-name": "a.md" } });
    expect(shell.posted[0]!.headers).toBe('{"x-name":"a.md"}');
  });

  it("encodes a body larger than one conversion chunk exactly", async () => {
    const shell = page();
    const bytes = new Uint8Array(0x8000 * 2 + 5).map((_, i) => (i * 7) % 256);
    await shell.__orvoIpc.invoke("upload", bytes);
    expect(shell.posted[0]!.raw).toBe(Buffer.from(bytes).toString("base64"));
  });

  const answers: Array<[string, string, boolean, unknown]> = [
    ["a success resolves with its value", '1{"revision":3}', true, { revision: 3 }],
    ["a success without a value resolves with null", "1null", true, null],
    ["a failure rejects with the error object", '0{"code":"NOT_FOUND","message":"m"}', false, { code: "NOT_FOUND", message: "m" }],
    ["a refusal rejects with its text", '0"command x not allowed"', false, "command x not allowed"],
  ];
  it.each(answers)("%s", async (_name, answer, resolves, value) => {
    const shell = page();
    shell.answer = answer;
    const call = shell.__orvoIpc.invoke("x", {});
    if (resolves) await expect(call).resolves.toEqual(value);
    else await expect(call).rejects.toEqual(value);
  });
});

describe("the reply's form", () => {
  const forms: Array<[string, ReplyForm]> = [
    ["an Error's text (as the shell replies)", "error"],
    ["a resolved text", "value"],
  ];
  it.each(forms)("reads %s, large answers' pieces included", async (_name, form) => {
    const shell = page("k3y", false, form);
    shell.answer = '1{"n":1}';
    await expect(shell.__orvoIpc.invoke("x", {})).resolves.toEqual({ n: 1 });
    shell.answer = '0{"code":"C","message":"m"}';
    await expect(shell.__orvoIpc.invoke("x", {})).rejects.toEqual({ code: "C", message: "m" });
    shell.answer = "2t";
    shell.pieces = ['c{"a":', "e2}"];
    await expect(shell.__orvoIpc.invoke("x", {})).resolves.toEqual({ a: 2 });
  });

  it("passes on a rejection of the engine's own as it came", async () => {
    const refused = new DOMException("", "InvalidAccessError");
    const host = { webkit: { messageHandlers: { orvoIpc: { postMessage: () => Promise.reject(refused) } } } };
    installIpcBridge(host as unknown as BridgeHost, "k", false);
    await expect((host as unknown as Page).__orvoIpc.invoke("x", {})).rejects.toBe(refused);
  });
});

describe("answers read in pieces", () => {
  it("joins the pieces read with the answer's token", async () => {
    const shell = page();
    shell.answer = "20123abcd";
    shell.pieces = ['c{"id":"d","title":"好', 'c的","blocks":', "e[1,2]}"];
    await expect(shell.__orvoIpc.invoke("import_markdown", {})).resolves.toEqual({ id: "d", title: "好的", blocks: [1, 2] });
    const read = { key: "k3y", command: kReadAnswerCommand, headers: "{}", json: '{"token":"0123abcd"}' };
    expect(shell.posted.slice(1)).toEqual([read, read, read]);
  });

  const lost: Array<[string, string[]]> = [
    ["the shell holds no answer for the token", []],
    ["the answer is dropped after its first piece", ['c{"id":']],
  ];
  it.each(lost)("rejects with the command's failure when %s", async (_name, pieces) => {
    const shell = page();
    shell.answer = "2t";
    shell.pieces = pieces;
    await expect(shell.__orvoIpc.invoke("get_document", {})).rejects.toBe("command get_document failed unexpectedly");
  });
});

describe("large bodies", () => {
  /** A shell that answers each call only when the test says so. */
  function heldPage() {
    const pending: Array<{ message: BridgeMessage; answer(text: string): void; fail(error: unknown): void }> = [];
    const host = {
      webkit: {
        messageHandlers: {
          orvoIpc: {
            postMessage: (message: BridgeMessage) =>
              new Promise<string>((answer, fail) => {
                pending.push({ message, answer, fail });
              }),
          },
        },
      },
    };
    installIpcBridge(host as unknown as BridgeHost, "k", false);
    return { bridge: (host as unknown as Page).__orvoIpc, pending };
  }
  const posted = (pending: Array<{ message: BridgeMessage }>, commands: string[]) =>
    vi.waitFor(() => expect(pending.map((call) => call.message.command)).toEqual(commands));
  const large = { markdown: "x".repeat(kLargeBodyChars) };
  const largeBytes = new Uint8Array((kLargeBodyChars / 4) * 3);

  it("posts a large body only once the shell answered the large one before it; small calls pass", async () => {
    const { bridge, pending } = heldPage();
    const first = bridge.invoke("import_markdown", large);
    const second = bridge.invoke("import_source_file", largeBytes);
    const small = bridge.invoke("bootstrap_workspace", {});
    await posted(pending, ["import_markdown", "bootstrap_workspace"]);
    pending[1]!.answer("1{}");
    await expect(small).resolves.toEqual({});
    pending[0]!.answer('0{"code":"MARKDOWN_TOO_LARGE"}');
    await expect(first).rejects.toEqual({ code: "MARKDOWN_TOO_LARGE" });
    await posted(pending, ["import_markdown", "bootstrap_workspace", "import_source_file"]);
    pending[2]!.answer("1null");
    await expect(second).resolves.toBeNull();
  });

  type Pending = ReturnType<typeof heldPage>["pending"];
  // How the first large call ends, and what the shell has been sent by then.
  const firstEnds: Array<[string, (pending: Pending, first: Promise<unknown>) => Promise<void>, string[]]> = [
    [
      "the answer before it is read to its end",
      async (pending, first) => {
        pending[0]!.answer("2token");
        await posted(pending, ["import_markdown", kReadAnswerCommand]);
        pending[1]!.answer('e{"id":"first"}');
        await expect(first).resolves.toEqual({ id: "first" });
      },
      ["import_markdown", kReadAnswerCommand],
    ],
    [
      "the shell could not take the one before it",
      async (pending, first) => {
        pending[0]!.fail(new DOMException("the page went away", "InvalidStateError"));
        await expect(first).rejects.toThrow("the page went away");
      },
      ["import_markdown"],
    ],
  ];
  it.each(firstEnds)("posts the next large body only once %s", async (_name, end, sent) => {
    const { bridge, pending } = heldPage();
    const first = bridge.invoke("import_markdown", large);
    const second = bridge.invoke("import_markdown", large);
    await posted(pending, ["import_markdown"]);
    await end(pending, first);
    await posted(pending, [...sent, "import_markdown"]);
    pending.at(-1)!.answer("1null");
    await expect(second).resolves.toBeNull();
  });
});

describe("recording the commands sent", () => {
  it("keeps the names in order and hands out copies", async () => {
    const shell = page("k", true);
    await shell.__orvoIpc.invoke("main_startup_shell_ready", {});
    await shell.__orvoIpc.invoke("plugin:window|set_theme", { label: "main", value: null });
    const first = shell.__orvoIpcSentCommands!();
    expect(first).toEqual(["main_startup_shell_ready", "plugin:window|set_theme"]);
    first.push("changed");
    expect(shell.__orvoIpcSentCommands!()).toHaveLength(2);
  });

  it("is absent unless asked for", () => {
    expect("__orvoIpcSentCommands" in page("k", false)).toBe(false);
  });
});

describe("events", () => {
  it("delivers the parsed payload to every listener of the event", () => {
    const shell = page();
    const seen: EventDelivery[] = [];
    shell.__orvoIpc.listen("appearance-session-changed", (delivery) => seen.push(delivery));
    shell.__orvoIpc.listen("other", () => seen.push({ event: "wrong", payload: null }));
    shell.__orvoIpcEvent("appearance-session-changed", '{"revision":2}');
    shell.__orvoIpcEvent("nobody-listens", "{}");
    expect(seen).toEqual([{ event: "appearance-session-changed", payload: { revision: 2 } }]);
  });

  it("stops delivering once unlistened", () => {
    const shell = page();
    const callback = vi.fn();
    const unlisten = shell.__orvoIpc.listen("e", callback);
    expect(unlisten()).toBe(true);
    shell.__orvoIpcEvent("e", "null");
    expect(callback).not.toHaveBeenCalled();
  });

  it("goes on after a listener throws, and reports the error", () => {
    const shell = page();
    const report = vi.spyOn(console, "error").mockImplementation(() => {});
    const later = vi.fn();
    shell.__orvoIpc.listen("e", () => {
      throw new Error("listener failed");
    });
    shell.__orvoIpc.listen("e", later);
    shell.__orvoIpcEvent("e", "1");
    expect(later).toHaveBeenCalledWith({ event: "e", payload: 1 });
    expect(report).toHaveBeenCalledTimes(1);
  });

  it("delivers to the listeners registered when the event arrived", () => {
    const shell = page();
    const added = vi.fn();
    shell.__orvoIpc.listen("e", () => {
      shell.__orvoIpc.listen("e", added);
    });
    shell.__orvoIpcEvent("e", "null");
    expect(added).not.toHaveBeenCalled();
    shell.__orvoIpcEvent("e", "null");
    expect(added).toHaveBeenCalledTimes(1);
  });
});

describe("the installed objects", () => {
  it("cannot be replaced or changed by the page", () => {
    const shell = page();
    const bridge = shell.__orvoIpc;
    expect(Object.isFrozen(bridge)).toBe(true);
    expect(() => Object.defineProperty(shell, "__orvoIpc", { value: {} })).toThrow(TypeError);
    expect(() => Object.defineProperty(shell, "__orvoIpcEvent", { value: () => {} })).toThrow(TypeError);
    expect(Object.getOwnPropertyDescriptor(shell, "__orvoIpc")).toMatchObject({ writable: false, enumerable: false });
  });
});
