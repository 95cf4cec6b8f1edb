// How pasted text enters a block: structured Markdown becomes blocks through
// the native side; anything else is inserted at the selection as a local edit.

export interface ClipboardSource {
  getData(type: string): string;
}

/** The clipboard's "text/markdown", else its "text/plain". */
export function clipboardMarkdown(clipboard: ClipboardSource): string {
  const markdown = clipboard.getData("text/markdown");
  return markdown !== "" ? markdown : clipboard.getData("text/plain");
}

const kBlockSyntax = [
  /^#{1,6} /u, // heading
  /^[-*+] /u, // list item
  /^\d+\. /u, // ordered list item
  /^> /u, // quote
  /^```/u, // code fence
  /^[-*]\s+\[[ xX]\]\s/u, // task
];

/** Whether a paste into a block of `kind` is structured Markdown (several lines, or block syntax). */
export function isStructuredPaste(kind: string, text: string): boolean {
  if (kind === "codeBlock") return false;
  return /[\r\n]/u.test(text) || kBlockSyntax.some((pattern) => pattern.test(text));
}

/** Text pasted into a table cell: one line. */
export function cellPasteText(text: string): string {
  return text.replace(/\r?\n|\r/gu, " ");
}
