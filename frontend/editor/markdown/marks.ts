// The characters a reader sees in a block's text, each with the marks the
// document holds over it and where it stands in the source: what the format
// toggle compares before and after a rewrite, so that it writes nothing the
// document reads otherwise than the person asked.

import { readInlineMarkdown, type ReadNode, type ReadOptions } from "./commonmark";

export interface MarkedCharacter {
  /** One UTF-16 code unit of the text a reader sees. */
  readonly ch: string;
  /** Where it stands in the source (an escape or a reference: where it begins). */
  readonly at: number;
  /** The marks over it, sorted and joined by "|": "code", "emphasis", "link:<destination>", ... */
  readonly marks: string;
}

function visit(source: string, nodes: readonly ReadNode[], marks: readonly string[], out: MarkedCharacter[]): void {
  const key = [...new Set(marks)].sort().join("|");
  const push = (ch: string, at: number, withMarks = key) => out.push({ ch, at, marks: withMarks });
  for (const node of nodes) {
    switch (node.kind) {
      case "text":
      case "html": {
        const verbatim = node.literal === source.slice(node.start, node.end);
        for (let i = 0; i < node.literal.length; i += 1) push(node.literal[i] ?? "", verbatim ? node.start + i : node.start);
        break;
      }
      case "softBreak":
      case "hardBreak":
        push("\n", node.start);
        break;
      case "code": {
        const from = node.contentStart ?? node.start;
        const to = node.contentEnd ?? node.end;
        const codeKey = [...new Set([...marks, "code"])].sort().join("|");
        for (let i = 0; i < node.literal.length; i += 1) push(node.literal[i] ?? "", Math.min(from + i, Math.max(from, to - 1)), codeKey);
        break;
      }
      case "link":
      case "image":
        visit(source, node.children, [...marks, `${node.kind}:${node.destination ?? ""}`], out);
        break;
      default:
        visit(source, node.children, [...marks, node.kind], out);
    }
  }
}

/** The characters of a source as the document reads them, with their marks. */
export function markedCharacters(source: string, options: ReadOptions = {}): MarkedCharacter[] {
  const out: MarkedCharacter[] = [];
  visit(source, readInlineMarkdown(source, options), [], out);
  return out;
}

/** Whether a mark set (a `marks` key) holds `mark`. */
export function hasMark(marks: string, mark: string): boolean {
  return marks.split("|").includes(mark);
}
