// Which code blocks are Mermaid diagrams, and the safety checks a diagram
// source passes before the library ever sees it: only flowcharts, no
// configuration or link directives, no external resources, no HTML.

export type MermaidRejection =
  | "empty"
  | "source_too_large"
  | "too_many_lines"
  | "configuration_directive_forbidden"
  | "link_directive_forbidden"
  | "external_resource_forbidden"
  | "html_forbidden"
  | "unsupported_diagram_type";

export type MermaidValidation = { readonly valid: true } | { readonly valid: false; readonly reason: MermaidRejection };

export const kMaxMermaidSourceCharacters = 50_000;
export const kMaxMermaidLines = 1_000;

/** The parts of a block the diagram rules read. */
export interface DiagramBlockInput {
  readonly id: string;
  readonly kind: string;
  readonly content: string;
  readonly properties?: Readonly<Record<string, unknown>>;
  readonly body?: { readonly kind: string; readonly text?: string; readonly language?: string } | null;
}

/** The Mermaid source of a code block whose language is "mermaid", else null. */
export function mermaidSourceOf(block: DiagramBlockInput): string | null {
  if (block.kind !== "codeBlock") return null;
  if (block.body) {
    if (block.body.kind !== "codeContent") return null;
    return isMermaidLanguage(block.body.language ?? "") ? (block.body.text ?? "") : null;
  }
  const language = block.properties?.["language"];
  if (typeof language !== "string" || !isMermaidLanguage(language)) return null;
  return block.content;
}

function isMermaidLanguage(language: string): boolean {
  return language.trim().toLowerCase() === "mermaid";
}

const kConfigurationDirective = /%%\{[^]*?\b(?:init|config)\s*:/i;
const kLinkDirective = /^[ \t]*(?:click|href)\s/im;
const kSchemes = /\b(?:https?|ftp|file|data|javascript)\s*:/i;
const kExternalUrl = /url\(\s*(?!['"]?#)/i;
const kShapeData = /@\{[^}]*\}/g;
const kHtmlTag = /<\/?[A-Za-z!][^>]*>/;
const kFlowchartHeader = /^(?:flowchart|graph)\s+(?:TB|TD|BT|RL|LR)\b/i;

export function validateMermaidSource(source: string): MermaidValidation {
  const reject = (reason: MermaidRejection): MermaidValidation => ({ valid: false, reason });
  if (source.trim() === "") return reject("empty");
  if ([...source].length > kMaxMermaidSourceCharacters) return reject("source_too_large");
  const lines = source.replace(/\r\n?/g, "\n").split("\n");
  if (lines.length > kMaxMermaidLines) return reject("too_many_lines");
  if (kConfigurationDirective.test(source)) return reject("configuration_directive_forbidden");
  if (kLinkDirective.test(source)) return reject("link_directive_forbidden");
  if (kSchemes.test(source) || kExternalUrl.test(source)) return reject("external_resource_forbidden");
  for (const block of source.match(kShapeData) ?? []) {
    if (/\b(?:img|icon)\s*:/i.test(block)) return reject("external_resource_forbidden");
  }
  if (kHtmlTag.test(source)) return reject("html_forbidden");
  const header = lines.find((line) => line.trim() !== "" && !line.trim().startsWith("%%"));
  if (header === undefined || !kFlowchartHeader.test(header.trim())) return reject("unsupported_diagram_type");
  return { valid: true };
}

/**
 * Curly-quoted node labels become straight-quoted ones, which the library
 * reads as a label: A[“Plan”] is written A["Plan"]. Text in straight quotes
 * and "%%" comments are copied unchanged; a straight quote inside a curly
 * label becomes "#quot;".
 */
export function normalizeMermaidSource(source: string): string {
  return source.replace(/\r\n?/g, "\n").split("\n").map(normalizeLine).join("\n");
}

const kOpeners: ReadonlyArray<readonly [string, string]> = [
  ["((", "))"],
  ["[", "]"],
  ["(", ")"],
  ["{", "}"],
];

function isIdentifierCharacter(character: string | undefined): boolean {
  return character !== undefined && /[A-Za-z0-9_-]/.test(character);
}

function normalizeLine(line: string): string {
  let out = "";
  let depth = 0;
  let i = 0;
  while (i < line.length) {
    const character = line[i]!;
    if (character === '"') {
      const end = line.indexOf('"', i + 1);
      const stop = end < 0 ? line.length : end + 1;
      out += line.slice(i, stop);
      i = stop;
      continue;
    }
    if (line.startsWith("%%", i)) {
      out += line.slice(i);
      break;
    }
    if (depth === 0) {
      const opener = kOpeners.find(([open]) => line.startsWith(open, i));
      if (opener && isIdentifierCharacter(out.trimEnd().at(-1))) {
        const rewritten = curlyLabel(line, i, opener[0], opener[1]);
        if (rewritten) {
          out += rewritten.text;
          i = rewritten.next;
          continue;
        }
      }
    }
    if (character === "[" || character === "(" || character === "{") depth += 1;
    if ((character === "]" || character === ")" || character === "}") && depth > 0) depth -= 1;
    out += character;
    i += 1;
  }
  return out;
}

// open + spaces + “label” + spaces + close, rewritten with straight quotes.
function curlyLabel(line: string, at: number, open: string, close: string): { text: string; next: number } | null {
  let i = at + open.length;
  while (line[i] === " ") i += 1;
  if (line[i] !== "\u201c") return null;
  const end = line.indexOf("\u201d", i + 1);
  if (end < 0) return null;
  const label = line.slice(i + 1, end);
  let j = end + 1;
  while (line[j] === " ") j += 1;
  if (!line.startsWith(close, j)) return null;
  return { text: `${open}"${label.replace(/"/g, "#quot;")}"${close}`, next: j + close.length };
}
