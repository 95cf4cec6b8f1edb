// The page's folders in floors: ESLint (run by scripts/test.sh) refuses an import that points
// from a folder to one its floor does not list, so that no two folders import each other.

import { availableParallelism, loadavg } from "node:os";
import { fileURLToPath } from "node:url";
import { ESLint } from "eslint";
import { beforeAll, describe, expect, it } from "vitest";

const kFrontend = fileURLToPath(new URL("../..", import.meta.url));
// Loading the lint rules' parser takes a few seconds on a busy machine: a deadline, not a speed check,
// multiplied by the machine's factor as vite.config.ts reads it.
const kLoadDeadline =
  60_000 * Math.max(Number(process.env["ORVO_TEST_TIME_SCALE"]) || 1, 1 + Math.floor(loadavg()[0]! / availableParallelism()));

let eslint: ESLint;
beforeAll(() => {
  eslint = new ESLint({ cwd: kFrontend });
}, kLoadDeadline);

async function refusals(file: string, source: string): Promise<string[]> {
  const [result] = await eslint.lintText(source, { filePath: `${kFrontend}/${file}` });
  return result!.messages.filter((message) => message.ruleId === "no-restricted-imports").map((message) => message.message);
}

describe("page folder floors", () => {
  it.each([
    ["account/planted.ts", "../workspace/WorkspaceShell"],
    ["account/planted.ts", "../boot/windowKind"],
    ["shared/planted.ts", "../account/accountSession"],
    ["shared/planted.ts", "../workspace/types"],
    ["editor/markdown/planted.ts", "../../workspace/types"],
    ["client/planted.ts", "../shared/versionedStore"],
    ["workspace/agent/planted.ts", "../../boot/windowKind"],
    ["quick-capture/planted.ts", "../workspace/workspaceStore"],
  ])(
    "refuses in %s an import of %s",
    async (file, target) => {
      const found = await refusals(file, `import * as planted from "${target}";\nexport const kept = planted;\n`);
      expect(found).toHaveLength(1);
      expect(found[0]).toContain("eslint.config.js");
    },
    kLoadDeadline,
  );

  it.each([
    ["workspace/planted.ts", "../account/accountSession"],
    ["workspace/agent/planted.ts", "../../shared/modalFocus"],
    ["workspace/agent/planted.ts", "../sources/sourceLibrary"],
    ["account/planted.ts", "../shared/versionedStore"],
    ["boot/planted.ts", "../workspace/WorkspaceShell"],
    ["editor/planted.ts", "./markdown/format"],
  ])(
    "lets %s import %s",
    async (file, target) => {
      expect(await refusals(file, `import * as planted from "${target}";\nexport const kept = planted;\n`)).toEqual([]);
    },
    kLoadDeadline,
  );
});
