// Reads a JSON array of Markdown texts on standard input and prints the HTML
// markdown-it renders for each with its linkify option on (bare web and
// e-mail addresses become links, as its readers see them), raw HTML passed
// through and every link destination accepted, as a JSON array.
import MarkdownIt from "markdown-it";

const md = new MarkdownIt({ html: true, linkify: true });
md.validateLink = () => true;

let input = "";
process.stdin.setEncoding("utf8");
process.stdin.on("data", (chunk) => (input += chunk));
process.stdin.on("end", () => {
  process.stdout.write(JSON.stringify(JSON.parse(input).map((text) => md.render(text))));
});
