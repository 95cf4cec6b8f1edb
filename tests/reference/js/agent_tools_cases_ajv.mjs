// Judges tool-call arguments with ajv 8's Draft 2020-12 and draft-07
// validators (strict mode) against the catalogue's input schemas. Reads a
// JSON array of {"tool","arguments"}; prints one JSON line per case:
// {"valid2020","valid07"}, or {"valid2020":null,"valid07":null} for a tool
// outside the catalogue. Usage: node agent_tools_cases_ajv.mjs CATALOGUE_JSON CASES_JSON
import { readFileSync } from "node:fs";
import Ajv from "ajv";
import Ajv2020 from "ajv/dist/2020.js";

const [cataloguePath, casesPath] = process.argv.slice(2);
const catalogue = JSON.parse(readFileSync(cataloguePath, "utf8"));
const cases = JSON.parse(readFileSync(casesPath, "utf8"));
const compiled = {};
for (const [draft, Validator] of [["2020", Ajv2020], ["07", Ajv]]) {
  const ajv = new Validator({ strict: true, strictRequired: true });
  for (const tool of catalogue) compiled[`${draft}:${tool.name}`] = ajv.compile(tool.inputSchema);
}
for (const c of cases) {
  const judge = (draft) => {
    const validate = compiled[`${draft}:${c.tool}`];
    return validate ? validate(c.arguments) : null;
  };
  console.log(JSON.stringify({ valid2020: judge("2020"), valid07: judge("07") }));
}
