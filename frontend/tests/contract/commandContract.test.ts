// The page's commands against the native command registry. The build writes
// the registry's names (orvo-command-list) and passes the file in
// ORVO_COMMAND_NAMES; every command the page's source calls, and every command
// the command contract declares, must be registered or on the registry's
// not-built list. The page reaches the shell one way only: the typed clients
// over client/invoke.ts and client/transport.ts; any other path to the bridge
// fails this test too. The answers' shapes are checked by answerShapes.test.ts.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { kCommandAnswerShapes } from "../../client/generated/commandContract";

interface CommandNames {
  registered: string[];
  notBuilt: string[];
  shellFacilities: string[];
}

const frontendRoot = fileURLToPath(new URL("../..", import.meta.url));
const kPageFolders = ["boot", "client", "shared", "account", "editor", "update", "workspace", "quick-capture", "export"];

/** Only these files may touch the shell's bridge or the transport itself. */
const kBridgeFiles = new Set(["client/transport.ts", "client/invoke.ts"]);
/** The door to the native side, and the forms through which the page calls it. */
const kDoors: ReadonlyArray<{ pattern: RegExp; files: "any" | ReadonlySet<string> }> = [
  { pattern: /(?<!function\s+)\binvokeCommand(?:<[^>()]*>)?\(\s*/g, files: "any" },
  { pattern: /(?<!function\s+)\bcallCommand(?:<[^>()]*>)?\(\s*/g, files: "any" },
  { pattern: /(?<!function\s+)\bcallCheckedCommand(?:<[^>()]*>)?\(\s*/g, files: "any" },
  { pattern: /(?<!function\s+)\bsessionCommand\(\s*/g, files: new Set(["client/accountCommandClient.ts"]) },
  { pattern: /(?<!function\s+)\bcall\(\s*/g, files: new Set(["client/workspaceCommandClient.ts"]) },
  { pattern: /\benv\.invoke\(\s*/g, files: new Set(["shared/appearance.ts"]) },
];
/** Wrappers that pass a name on instead of naming a command: file and parameter. */
const kForwarders = new Set([
  "client/workspaceCommandClient.ts:command",
  "client/invoke.ts:command",
  "client/accountCommandClient.ts:command",
  "shared/appearanceRuntime.ts:command",
]);

export interface SourceFile {
  path: string;
  text: string;
}

export interface Scan {
  names: Map<string, string[]>;
  problems: string[];
}

function withoutComments(text: string): string {
  return text.replace(/\/\*[\s\S]*?\*\//g, "").replace(/(^|[^:"'`\\])\/\/.*$/gm, "$1");
}

/** Every command name the sources call, with where, and every call path that is not allowed. */
export function scanSources(files: readonly SourceFile[]): Scan {
  const names = new Map<string, string[]>();
  const problems: string[] = [];
  for (const file of files) {
    const text = withoutComments(file.text);
    if (!kBridgeFiles.has(file.path)) {
      for (const bridge of ["__orvoIpc", "messageHandlers", "shellTransport(", "bridge.invoke", "transport.invoke"]) {
        if (text.includes(bridge)) problems.push(`${file.path} reaches the shell through ${bridge}`);
      }
    }
    for (const door of kDoors) {
      if (door.files !== "any" && !door.files.has(file.path)) continue;
      for (const match of text.matchAll(door.pattern)) {
        const rest = text.slice((match.index ?? 0) + match[0].length);
        const literal = /^"([^"\\]*)"/.exec(rest) ?? /^'([^'\\]*)'/.exec(rest);
        if (literal) {
          const name = literal[1]!;
          names.set(name, [...(names.get(name) ?? []), file.path]);
          continue;
        }
        const identifier = /^([A-Za-z_$][\w$]*)\s*[,)]/.exec(rest);
        if (identifier && kForwarders.has(`${file.path}:${identifier[1]}`)) continue;
        problems.push(`${file.path} calls a command through ${match[0].trim()}${rest.slice(0, 30)}`);
      }
    }
  }
  return { names, problems };
}

function pageSources(): SourceFile[] {
  const files: SourceFile[] = [];
  const walk = (directory: string) => {
    for (const entry of readdirSync(directory)) {
      const path = join(directory, entry);
      if (statSync(path).isDirectory()) walk(path);
      else if (/\.(ts|tsx)$/.test(entry)) {
        files.push({ path: relative(frontendRoot, path).split("\\").join("/"), text: readFileSync(path, "utf8") });
      }
    }
  };
  for (const folder of kPageFolders) walk(join(frontendRoot, folder));
  return files;
}

const namesFile = process.env.ORVO_COMMAND_NAMES;

describe("the command contract scanner", () => {
  it("finds literal names and refuses other paths to the shell", () => {
    const scan = scanSources([
      { path: "client/settingsClients.ts", text: 'invokeCommand("get_byok_settings"); invokeCommand<X>("a_b", {})' },
      { path: "boot/entry.ts", text: "// invokeCommand(someName)\ninvokeCommand(someName)" },
      { path: "client/invoke.ts", text: "export function invokeCommand<T = unknown>(name: string) {}" },
      { path: "workspace/App.tsx", text: 'window.__orvoIpc.invoke("x", {})' },
      { path: "client/workspaceCommandClient.ts", text: 'call("get_task", { taskId }); invokeCommand(command, a)' },
    ]);
    expect([...scan.names.keys()].sort()).toEqual(["a_b", "get_byok_settings", "get_task"]);
    expect(scan.problems).toEqual([
      "boot/entry.ts calls a command through invokeCommand(someName)",
      "workspace/App.tsx reaches the shell through __orvoIpc",
    ]);
  });
});

describe.skipIf(!namesFile)("the page's commands", () => {
  it("are all registered or on the not-built list, and reached one way only", () => {
    const list = JSON.parse(readFileSync(namesFile!, "utf8")) as CommandNames;
    const known = new Set([...list.registered, ...list.notBuilt, ...list.shellFacilities]);
    const scan = pageSources().length > 0 ? scanSources(pageSources()) : { names: new Map(), problems: ["no sources"] };
    expect(scan.problems).toEqual([]);
    // The scan sees the page's commands (a scanner that found nothing would pass anything).
    expect(scan.names.has("main_startup_shell_ready")).toBe(true);
    expect(scan.names.size).toBeGreaterThan(100);
    const unknown = [...scan.names.entries()].filter(([name]) => !known.has(name)).map(([name, files]) => `${name} (${files.join(", ")})`);
    expect(unknown).toEqual([]);
    // The contract and the registry name the same commands: a new command needs its contract line.
    expect(Object.keys(kCommandAnswerShapes).filter((name) => !list.registered.includes(name))).toEqual([]);
    expect(list.registered.filter((name) => !Object.prototype.hasOwnProperty.call(kCommandAnswerShapes, name))).toEqual([]);
  });
});
