// Compiles every input schema of the document agent's catalogue with ajv's
// Draft 2020-12 and draft-07 validators in strict mode, with every strict
// warning turned into a failure. Prints one JSON line per tool and draft:
// {"tool","draft","ok","messages"}. Usage: node agent_tools_ajv.mjs CATALOGUE_JSON
import { readFileSync } from "node:fs";
import Ajv from "ajv";
import Ajv2020 from "ajv/dist/2020.js";

const [cataloguePath] = process.argv.slice(2);
const catalogue = JSON.parse(readFileSync(cataloguePath, "utf8"));
const drafts = { "2020-12": Ajv2020, "07": Ajv };
for (const tool of catalogue) {
  for (const [draft, Validator] of Object.entries(drafts)) {
    const messages = [];
    const logger = { log: () => {}, warn: (...a) => messages.push(a.join(" ")), error: (...a) => messages.push(a.join(" ")) };
    let ok = true;
    try {
      const ajv = new Validator({ strict: true, strictRequired: true, allErrors: true, logger });
      ajv.compile(tool.inputSchema);
    } catch (error) {
      ok = false;
      messages.push(String(error.message));
    }
    console.log(JSON.stringify({ tool: tool.name, draft, ok: ok && messages.length === 0, messages }));
  }
}
