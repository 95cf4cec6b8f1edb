// Compiles the intent tools' input schemas with ajv and reports, for every
// argument row of the fixture, whether ajv accepts it, as JSON lines
// {"name","valid"}. Usage: node quick_task_ajv.mjs TOOLS_JSON ROWS_JSON
import { readFileSync } from "node:fs";
import Ajv from "ajv";

const [toolsPath, rowsPath] = process.argv.slice(2);
const tools = JSON.parse(readFileSync(toolsPath, "utf8"));
const rows = JSON.parse(readFileSync(rowsPath, "utf8"));
const ajv = new Ajv({ strict: true, allErrors: true });
const validators = Object.fromEntries(tools.map((tool) => [tool.name, ajv.compile(tool.inputSchema)]));
for (const row of rows) {
  const validate = validators[row.tool];
  console.log(JSON.stringify({ name: row.name, valid: validate(row.arguments) }));
}
