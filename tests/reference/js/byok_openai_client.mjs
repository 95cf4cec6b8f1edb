// Runs each case of a JSON file through the official OpenAI client's
// chat.completions.create against BASE_URL, and prints one JSON line per case:
// for a streamed call the joined delta.content and the number of chunks that
// carried content, for a JSON call the first choice's message and finish
// reason; a call the client refuses prints {"error": <status or message>}.
// Usage: node byok_openai_client.mjs BASE_URL CASES_FILE (trust the test CA
// with NODE_EXTRA_CA_CERTS).
import { readFileSync } from "node:fs";
import OpenAI from "openai";

const [baseURL, casesFile] = process.argv.slice(2);
const client = new OpenAI({ apiKey: "sk-oracle", baseURL, maxRetries: 0 });
const cases = JSON.parse(readFileSync(casesFile, "utf8"));
for (const params of cases) {
  try {
    if (params.stream) {
      let content = "";
      let pieces = 0;
      const stream = await client.chat.completions.create(params);
      for await (const chunk of stream) {
        const piece = chunk.choices?.[0]?.delta?.content;
        if (typeof piece === "string" && piece !== "") {
          content += piece;
          pieces += 1;
        }
      }
      console.log(JSON.stringify({ content, pieces }));
    } else {
      const reply = await client.chat.completions.create(params);
      console.log(JSON.stringify({ message: reply.choices[0].message, finish_reason: reply.choices[0].finish_reason }));
    }
  } catch (error) {
    console.log(JSON.stringify({ error: error?.status ?? String(error?.message ?? error) }));
  }
}
