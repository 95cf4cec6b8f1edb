// Reads a JSON array of Markdown texts on standard input and prints the HTML
// markdown-it renders for each, as a JSON array: raw HTML passed through and
// every link destination accepted, so that nothing but the Markdown itself
// keeps script out of the page.
import MarkdownIt from "markdown-it";

const md = new MarkdownIt({ html: true });
md.validateLink = () => true;

let input = "";
process.stdin.setEncoding("utf8");
process.stdin.on("data", (chunk) => (input += chunk));
process.stdin.on("end", () => {
  process.stdout.write(JSON.stringify(JSON.parse(input).map((text) => md.render(text))));
});
