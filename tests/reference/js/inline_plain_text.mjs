// Reads a JSON array of Markdown texts on standard input and prints a JSON
// array of their plain texts: mdast-util-to-string of the tree that
// mdast-util-from-markdown builds (CommonMark with GFM strikethrough).
//
// Two mappings bring the reference to the same definition of plain text as
// ours, and are the documented expected differences:
//   - a hard line break (an mdast `break` node, which has no value) is a
//     line feed, as every line break is;
//   - the text of a fenced or indented code block keeps its final line feed
//     (mdast drops it from `code.value`).
import { fromMarkdown } from "mdast-util-from-markdown";
import { toString } from "mdast-util-to-string";
import { gfmStrikethrough } from "micromark-extension-gfm-strikethrough";
import { gfmStrikethroughFromMarkdown } from "mdast-util-gfm-strikethrough";

function adjust(node) {
  if (node.type === "break") return { type: "text", value: "\n" };
  if (node.type === "code") return { ...node, value: node.value === "" ? "" : node.value + "\n" };
  if (node.children) return { ...node, children: node.children.map(adjust) };
  return node;
}

let input = "";
process.stdin.setEncoding("utf8");
process.stdin.on("data", (chunk) => (input += chunk));
process.stdin.on("end", () => {
  const texts = JSON.parse(input);
  const plain = texts.map((text) => {
    const tree = fromMarkdown(text, {
      extensions: [gfmStrikethrough()],
      mdastExtensions: [gfmStrikethroughFromMarkdown()],
    });
    return toString(adjust(tree));
  });
  process.stdout.write(JSON.stringify(plain));
});
