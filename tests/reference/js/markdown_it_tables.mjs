// Reads Markdown on standard input and prints the GFM tables markdown-it finds
// in it as JSON: [{"alignments": ["none"|"left"|"center"|"right"], "rows":
// [[cell text, ...], ...]}], the header row first. A cell's text is its
// inline content as plain text: text, escapes and entities resolved, code,
// inline HTML, image descriptions, and a line feed for a line break.
import MarkdownIt from "markdown-it";

const md = new MarkdownIt({ html: true });

function plain(tokens) {
  let out = "";
  for (const t of tokens || []) {
    if (["text", "text_special", "code_inline", "html_inline"].includes(t.type)) out += t.content;
    else if (t.type === "softbreak" || t.type === "hardbreak") out += "\n";
    else if (t.type === "image") out += plain(t.children);
  }
  return out;
}

let input = "";
process.stdin.setEncoding("utf8");
process.stdin.on("data", (chunk) => (input += chunk));
process.stdin.on("end", () => {
  const tables = [];
  let table = null;
  let row = null;
  let alignment = null;
  for (const t of md.parse(input, {})) {
    if (t.type === "table_open") tables.push((table = { alignments: [], rows: [] }));
    else if (t.type === "tr_open") table.rows.push((row = []));
    else if (t.type === "th_open" || t.type === "td_open") {
      const style = t.attrGet("style") || "";
      alignment = style.startsWith("text-align:") ? style.slice("text-align:".length) : "none";
      if (t.type === "th_open") table.alignments.push(alignment);
    } else if (t.type === "inline" && row !== null) row.push(plain(t.children));
    else if (t.type === "tr_close") row = null;
  }
  process.stdout.write(JSON.stringify(tables));
});
