// The two shell primitives every page uses: call a command, listen to an event.
// No time-out, retry or queue is added here; callers decide what a failure means.

import { CommandAnswerError, shapeMismatch } from "./commandShapes";
import { kCommandAnswerShapes, kShapes, type CommandAnswers, type CommandArguments, type CommandName } from "./generated/commandContract";
import { shellTransport, type CommandBody, type ShellEventHandler } from "./transport";

/** Rejection of a call made where there is no native side to answer it. */
export const kNoShellMessage = "无法连接到本机服务。";

/**
 * Keys whose value is undefined are not sent at all, so the native side sees
 * them as absent; null is sent as null.
 */
function withoutUndefined(argument: Readonly<Record<string, unknown>>): Record<string, unknown> {
  const sent: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(argument)) {
    if (value !== undefined) sent[key] = value;
  }
  return sent;
}

/**
 * Sends one command; answers a promise of its result (null for none), as it
 * came. A command of the contract is called through callCommand instead,
 * which checks the answer's shape.
 */
export function invokeCommand(name: string, argument: Readonly<Record<string, unknown>> | Uint8Array = {}): Promise<unknown> {
  const transport = shellTransport();
  if (!transport) return Promise.reject(new Error(kNoShellMessage));
  const body: CommandBody = argument instanceof Uint8Array ? argument : withoutUndefined(argument);
  try {
    return transport.invoke(name, body).then((answer) => (answer === undefined ? null : answer));
  } catch (error) {
    return Promise.reject(error);
  }
}

/** Registers an event handler; answers a promise of the unregister function. */
export function listenEvent(name: string, handler: ShellEventHandler): Promise<() => void> {
  const transport = shellTransport();
  if (!transport) return Promise.reject(new Error(kNoShellMessage));
  return transport.listen(name, handler);
}

/**
 * A registration owned by something that may go away before the registration
 * completes: `dispose` sets the flag that drops late deliveries and runs the
 * unregister as soon as it is known.
 */
export interface EventSubscription {
  readonly registered: Promise<void>;
  dispose(): void;
}

export function subscribeEvent(name: string, handler: ShellEventHandler): EventSubscription {
  let disposed = false;
  let unlisten: (() => void) | null = null;
  const registered = listenEvent(name, (event) => {
    if (!disposed) handler(event);
  }).then((unregister) => {
    if (disposed) unregister();
    else unlisten = unregister;
  });
  return {
    registered,
    dispose() {
      if (disposed) return;
      disposed = true;
      if (unlisten) {
        const unregister = unlisten;
        unlisten = null;
        unregister();
      }
    },
  };
}

/**
 * The answer of `command` checked against the shape its contract declares
 * (client/generated/commandContract.ts): the answer itself when it has the
 * shape, else a CommandAnswerError saying where it differs. `strict` also
 * refuses members the contract does not declare (the contract test's mode).
 */
export function decodeCommandAnswer<N extends CommandName>(command: N, answer: unknown, strict = false): CommandAnswers[N] {
  const mismatch = shapeMismatch(answer, kCommandAnswerShapes[command], kShapes, strict);
  if (mismatch) throw new CommandAnswerError(command, mismatch.path, mismatch.expected);
  // The one place an answer takes its type: it was checked against that type's shape just above.
  return answer as CommandAnswers[N];
}

/**
 * Sends a command of the contract and answers its decoded answer. An answer
 * without its declared shape rejects with a CommandAnswerError (code
 * "INVALID_COMMAND_ANSWER"); the native side's failures reject as they came.
 */
export function callCommand<N extends CommandName>(command: N, argument: CommandArguments[N]): Promise<CommandAnswers[N]> {
  return invokeCommand(command, argument).then((answer) => decodeCommandAnswer(command, answer));
}

/**
 * callCommand for a command whose answer a page-side checker reads further
 * (rules of its own, texts of its own): the answer is decoded first and then
 * handed to `check`. An answer without its declared shape goes to `check` as
 * it came, so a page still shows the checker's own text for one the checker
 * refuses; one the checker lets by rejects with the CommandAnswerError.
 */
export function callCheckedCommand<N extends CommandName, T>(
  command: N,
  argument: CommandArguments[N],
  check: (answer: unknown) => T,
): Promise<T> {
  return invokeCommand(command, argument).then((answer) => {
    let decoded: CommandAnswers[N];
    try {
      decoded = decodeCommandAnswer(command, answer);
    } catch (error) {
      check(answer);
      throw error;
    }
    return check(decoded);
  });
}
