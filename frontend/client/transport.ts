// The page's link to the native side. Pages never touch the shell's bridge
// object directly: they go through a ShellTransport, so that tests can stand
// in for the native side and so that code outside the shell (a plain browser
// during development) can tell that there is no native side at all.

/** The argument of one command: a JSON object, or a raw byte body. */
export type CommandBody = Readonly<Record<string, unknown>> | Uint8Array;

/** One event as delivered to a listener. */
export interface ShellEvent<T = unknown> {
  readonly event: string;
  /** The registration this delivery belongs to. */
  readonly id: number;
  /** The JSON value the native side emitted; null for events without payload. */
  readonly payload: T;
}

export type ShellEventHandler = (event: ShellEvent) => void;

export interface ShellTransport {
  /**
   * Sends one command. Resolves with the parsed JSON answer; rejects with the
   * native side's failure value as it arrived (a command error object or a
   * plain text).
   */
  invoke(command: string, body: CommandBody): Promise<unknown>;
  /** Registers a handler; resolves with the function that unregisters it. */
  listen(event: string, handler: ShellEventHandler): Promise<() => void>;
}

/** The bridge the native shell injects into every page before it runs. */
interface InjectedBridge {
  invoke(command: string, args: unknown): Promise<unknown>;
  listen(event: string, callback: (delivery: { event: string; payload: unknown }) => void): () => void;
}

function injectedBridge(): InjectedBridge | null {
  if (typeof window === "undefined") return null;
  const bridge = (window as unknown as { __orvoIpc?: InjectedBridge }).__orvoIpc;
  return bridge && typeof bridge.invoke === "function" && typeof bridge.listen === "function" ? bridge : null;
}

function bridgeTransport(bridge: InjectedBridge): ShellTransport {
  let nextId = 1;
  return {
    invoke: (command, body) => bridge.invoke(command, body),
    listen: (event, handler) => {
      const id = nextId++;
      try {
        const unlisten = bridge.listen(event, (delivery) => handler({ event: delivery.event, id, payload: delivery.payload ?? null }));
        return Promise.resolve(unlisten);
      } catch (error) {
        return Promise.reject(error);
      }
    },
  };
}

let installed: ShellTransport | null | undefined;

/** The transport of this page, or null outside the native shell. */
export function shellTransport(): ShellTransport | null {
  if (installed === undefined) {
    const bridge = injectedBridge();
    installed = bridge ? bridgeTransport(bridge) : null;
  }
  return installed;
}

/** Whether the page runs inside the native shell. */
export function isInsideShell(): boolean {
  return shellTransport() !== null;
}

/**
 * Replaces the page's transport (tests fake the native side with it); null
 * makes the page behave as outside the shell, undefined looks for the bridge
 * again.
 */
export function installShellTransport(transport: ShellTransport | null | undefined): void {
  installed = transport;
}

/**
 * The label of the window this page runs in: the one the bridge reports, else
 * the one the address implies ("main", "quick-capture", or "document-export-"
 * followed by the export's operation id).
 */
export function currentWindowLabel(search: string = typeof location === "undefined" ? "" : location.search): string {
  if (typeof window !== "undefined") {
    const label = (window as unknown as { __orvoIpc?: { label?: unknown } }).__orvoIpc?.label;
    if (typeof label === "string" && label !== "") return label;
  }
  const params = new URLSearchParams(search);
  const kind = params.get("window");
  if (kind === null) return "main";
  if (kind === "document-export") return "document-export-" + (params.get("operationId") ?? "");
  return kind;
}
