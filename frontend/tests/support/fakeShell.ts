// A stand-in for the native side: records every call and answers from a
// script of handlers; events are delivered by `emit`.

import { installShellTransport, type CommandBody, type ShellEventHandler, type ShellTransport } from "../../client/transport";

export interface RecordedCall {
  readonly command: string;
  readonly body: CommandBody;
}

export type CommandHandler = (body: CommandBody) => unknown;

export class FakeShell implements ShellTransport {
  readonly calls: RecordedCall[] = [];
  private readonly handlers = new Map<string, CommandHandler>();
  private readonly listeners = new Map<string, Set<ShellEventHandler>>();
  private nextId = 1;

  /** Answers `command` with the handler's value; a thrown value rejects the call. */
  answer(command: string, handler: CommandHandler): this {
    this.handlers.set(command, handler);
    return this;
  }

  invoke(command: string, body: CommandBody): Promise<unknown> {
    this.calls.push({ command, body });
    const handler = this.handlers.get(command);
    if (!handler) return Promise.resolve(null);
    try {
      return Promise.resolve(handler(body));
    } catch (failure) {
      return Promise.reject(failure);
    }
  }

  listen(event: string, handler: ShellEventHandler): Promise<() => void> {
    if (!this.listeners.has(event)) this.listeners.set(event, new Set());
    const set = this.listeners.get(event)!;
    set.add(handler);
    return Promise.resolve(() => {
      set.delete(handler);
    });
  }

  emit(event: string, payload: unknown): void {
    for (const handler of [...(this.listeners.get(event) ?? [])]) handler({ event, id: this.nextId++, payload });
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  commands(): string[] {
    return this.calls.map((call) => call.command);
  }

  lastBody(command: string): CommandBody | undefined {
    return [...this.calls].reverse().find((call) => call.command === command)?.body;
  }

  install(): this {
    installShellTransport(this);
    return this;
  }
}
