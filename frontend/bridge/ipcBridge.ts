// The page's side of the native bridge. The shell injects the build of
// injectedBridge.ts into the top frame of every page before any page script
// runs; it installs `window.__orvoIpc` ({invoke, listen}) and
// `window.__orvoIpcEvent`, through which the shell delivers events. Every call
// carries the shell's invoke key; the shell answers one string, "1" or "0"
// followed by the JSON value (resolved or rejected with), or "2" followed by
// the token of a value too large for one reply, which the page then reads
// in pieces with `kReadAnswerCommand` messages: each is answered "c" and a
// piece to come back for more, "e" and the last piece, or "x" when the shell
// holds no such answer. Raw byte bodies travel as base64. A large answer is
// parsed piece by piece as it arrives (jsonPieces.ts), so the page never holds
// its whole text, and a large body is let go once the shell has taken it.
//
// The shell hands its string back as the text of the reply's error, so the
// engine rejects the message's promise with an Error carrying it (see
// `replyText`): a reply value would have to be made in a script context of
// the shell's process, which the engine may have released by the time a
// long command answers.

import { JsonPieceParser } from "./jsonPieces";

/** The message handler the shell registers as "orvoIpc". */
export interface ScriptMessageHandler {
  postMessage(message: BridgeMessage): Promise<string>;
}

/** One call as the shell receives it. */
export interface BridgeMessage {
  key: string;
  command: string;
  /** The JSON text of the call's headers object ("{}" without headers). */
  headers: string;
  /** The JSON text of the arguments, for JSON calls. */
  json?: string;
  /** The base64 of the bytes, for raw-body calls. */
  raw?: string;
}

export interface InvokeOptions {
  headers?: Record<string, string>;
}

export interface EventDelivery {
  event: string;
  payload: unknown;
}

/** What the bridge needs of the page's global object. */
export interface BridgeHost {
  webkit: { messageHandlers: { orvoIpc: ScriptMessageHandler } };
}

const BASE64_CHUNK = 0x8000;

/** What readAnswer answers when the shell holds no answer under the token. */
const kNoAnswer = Symbol("no answer");

/** The shell's own message that hands over the next piece of a large answer. */
export const kReadAnswerCommand = "plugin:ipc|read_answer";

/**
 * A body whose text is at least this long (4 Mi characters: a Markdown import, a file) waits
 * until the shell has answered the large body before it. The engine holds such a body twice
 * until its answer (the page's text and the message's copy), and the shell reads one at a
 * time anyway; several in flight at once only multiply what the page's memory holds, which
 * is where the web process once died in its allocator with two large bodies in flight.
 */
export const kLargeBodyChars = 4 * 1024 * 1024;

/**
 * The shell's reply string of one posted message: the message of the Error the promise rejects
 * with (how the shell answers), or the value it resolves with. Any other rejection (the engine's
 * own, a DOMException when the handler is gone) passes on as it came.
 */
export function replyText(posted: Promise<string>): Promise<string> {
  return posted.catch((error: unknown) => {
    if (error instanceof Error && error.name === "Error" && typeof error.message === "string") return error.message;
    throw error;
  });
}

function toBase64(bytes: Uint8Array): string {
  let text = "";
  for (let i = 0; i < bytes.length; i += BASE64_CHUNK) {
    text += String.fromCharCode.apply(null, bytes.subarray(i, i + BASE64_CHUNK) as unknown as number[]);
  }
  return btoa(text);
}

/**
 * Installs the bridge on `host` (the page's window). With `recordSent` the
 * names of the commands sent are kept for the WebDriver tests, read with
 * `window.__orvoIpcSentCommands()`.
 */
export function installIpcBridge(host: BridgeHost, key: string, recordSent: boolean): void {
  const handler = host.webkit.messageHandlers.orvoIpc;
  const listeners = new Map<string, Set<(delivery: EventDelivery) => void>>();
  const sent: string[] = [];
  // The last large call until it settles either way: the next large body is posted after it.
  let largeCall: Promise<unknown> | null = null;

  /**
   * The value of the large answer kept under `token`, parsed as its pieces arrive (each piece is
   * garbage once the next is asked for); `kNoAnswer` when the shell holds none.
   */
  const readAnswer = async (token: string): Promise<unknown> => {
    const json = JSON.stringify({ token });
    const parser = new JsonPieceParser();
    for (;;) {
      const piece = await replyText(handler.postMessage({ key, command: kReadAnswerCommand, headers: "{}", json }));
      if (piece[0] !== "c" && piece[0] !== "e") return kNoAnswer;
      parser.push(piece.slice(1));
      if (piece[0] === "e") return parser.finish();
    }
  };

  const settle = async (command: string, answer: string): Promise<unknown> => {
    if (answer[0] === "2") {
      const value = await readAnswer(answer.slice(1));
      // The shell's own text for a command that failed on its side.
      if (value === kNoAnswer) throw `command ${command} failed unexpectedly`;
      return value;
    }
    const value: unknown = JSON.parse(answer.slice(1));
    if (answer[0] === "1") return value;
    throw value;
  };

  const invoke = (command: string, args?: unknown, options?: InvokeOptions): Promise<unknown> => {
    const message: BridgeMessage = { key, command, headers: JSON.stringify((options && options.headers) || {}) };
    if (recordSent) sent.push(String(command));
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      const view = args instanceof ArrayBuffer ? new Uint8Array(args) : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      message.raw = toBase64(view);
    } else {
      message.json = JSON.stringify(args === undefined ? {} : args);
    }
    const answer = (text: string) => settle(command, text);
    // The engine copies the message when it is posted; the page's own copy of a body (an imported
    // file's text, a picture's base64) is let go then rather than kept until the answer: nothing
    // that outlives the post refers to the message but `unsent`.
    let unsent: BridgeMessage | null = message;
    const large = (message.raw ?? message.json ?? "").length >= kLargeBodyChars;
    const post = () => {
      const posting = unsent!;
      unsent = null;
      return replyText(handler.postMessage(posting));
    };
    if (!large) return post().then(answer);
    const answered = (largeCall ? largeCall.then(post) : post()).then(answer);
    const done = answered.then(
      () => undefined,
      () => undefined,
    );
    largeCall = done;
    void done.then(() => {
      if (largeCall === done) largeCall = null;
    });
    return answered;
  };

  const listen = (event: string, callback: (delivery: EventDelivery) => void): (() => boolean) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event)!.add(callback);
    return () => listeners.get(event)!.delete(callback);
  };

  const deliver = (event: string, payloadJson: string): void => {
    const callbacks = listeners.get(event);
    if (!callbacks) return;
    const payload: unknown = JSON.parse(payloadJson);
    for (const callback of [...callbacks]) {
      try {
        callback({ event, payload });
      } catch (error) {
        console.error(error);
      }
    }
  };

  Object.defineProperty(host, "__orvoIpc", { value: Object.freeze({ invoke, listen }) });
  Object.defineProperty(host, "__orvoIpcEvent", { value: deliver });
  if (recordSent) Object.defineProperty(host, "__orvoIpcSentCommands", { value: () => sent.slice() });
}
