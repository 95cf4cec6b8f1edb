// The browser's own editing for page tests under jsdom, which has none: the
// editing commands held input is played through (insertion, deletion, select
// all), the selection's `modify`, whether content is editable, the clipboard's
// transfer and events. Plain text only, by code points and line feeds: what
// the engine itself does with graphemes, words and wrapped lines is checked in
// the real window by the end-to-end scenarios, not here.

import { elementSelection, elementText, selectOffsets } from "../../editor/domText";

type Modify = (alter: string, direction: string, granularity: string) => void;

function editingHost(node: Node | null): HTMLElement | null {
  let element = node instanceof HTMLElement ? node : (node?.parentElement ?? null);
  let host: HTMLElement | null = null;
  while (element) {
    const attribute = element.getAttribute("contenteditable");
    if (attribute === "false") break;
    if (attribute === "true" || attribute === "") host = element;
    element = element.parentElement;
  }
  return host;
}

function before(text: string, at: number): number {
  if (at <= 0) return 0;
  const low = text.charCodeAt(at - 1);
  return at >= 2 && low >= 0xdc00 && low <= 0xdfff ? at - 2 : at - 1;
}

function after(text: string, at: number): number {
  if (at >= text.length) return text.length;
  const high = text.charCodeAt(at);
  return high >= 0xd800 && high <= 0xdbff ? at + 2 : at + 1;
}

const isWord = (ch: string) => /[\p{L}\p{N}_]/u.test(ch);

function wordBack(text: string, at: number): number {
  let position = at;
  while (position > 0 && !isWord(text[position - 1]!)) position -= 1;
  while (position > 0 && isWord(text[position - 1]!)) position -= 1;
  return position;
}

function wordForward(text: string, at: number): number {
  let position = at;
  while (position < text.length && !isWord(text[position]!)) position += 1;
  while (position < text.length && isWord(text[position]!)) position += 1;
  return position;
}

function moved(text: string, at: number, direction: string, granularity: string): number {
  const back = direction === "backward" || direction === "left";
  const lineStart = text.lastIndexOf("\n", at - 1) + 1;
  const lineEnd = text.indexOf("\n", at) < 0 ? text.length : text.indexOf("\n", at);
  switch (granularity) {
    case "character":
      return back ? before(text, at) : after(text, at);
    case "word":
      return back ? wordBack(text, at) : wordForward(text, at);
    case "lineboundary":
      return back ? lineStart : lineEnd;
    case "documentboundary":
      return back ? 0 : text.length;
    case "line": {
      const column = at - lineStart;
      if (back) {
        if (lineStart === 0) return 0;
        const previousStart = text.lastIndexOf("\n", lineStart - 2) + 1;
        return Math.min(previousStart + column, lineStart - 1);
      }
      if (lineEnd === text.length) return text.length;
      const nextEnd = text.indexOf("\n", lineEnd + 1) < 0 ? text.length : text.indexOf("\n", lineEnd + 1);
      return Math.min(lineEnd + 1 + column, nextEnd);
    }
    default:
      return at;
  }
}

/** Changes the host's text as the engine does for an edit: "beforeinput" (which may cancel it), the text, "input". */
function edit(host: HTMLElement, inputType: string, data: string | null, start: number, end: number, inserted: string): boolean {
  if (!host.dispatchEvent(new InputEvent("beforeinput", { bubbles: true, cancelable: true, inputType, data }))) return false;
  const text = elementText(host);
  host.textContent = text.slice(0, start) + inserted + text.slice(end);
  selectOffsets(host, start + inserted.length);
  host.dispatchEvent(new InputEvent("input", { bubbles: true, inputType, data }));
  return true;
}

function execCommand(this: Document, command: string, _ui?: boolean, value?: string): boolean {
  const selection = this.getSelection();
  const host = editingHost(selection?.focusNode ?? null);
  if (!host) return false;
  const text = elementText(host);
  const at = elementSelection(host) ?? { start: text.length, end: text.length };
  switch (command) {
    case "insertText":
      return edit(host, "insertText", value ?? "", at.start, at.end, value ?? "");
    case "delete":
      if (at.start === at.end && at.start === 0) return false;
      return edit(host, "deleteContentBackward", null, at.start === at.end ? before(text, at.start) : at.start, at.end, "");
    case "forwardDelete":
      if (at.start === at.end && at.end === text.length) return false;
      return edit(host, "deleteContentForward", null, at.start, at.start === at.end ? after(text, at.end) : at.end, "");
    case "selectAll":
      selectOffsets(host, 0, text.length);
      return true;
    default:
      return false;
  }
}

class TestDataTransfer {
  private readonly data = new Map<string, string>();
  get types(): string[] {
    return [...this.data.keys()];
  }
  getData(type: string): string {
    return this.data.get(type) ?? "";
  }
  setData(type: string, value: string): void {
    this.data.set(type, value);
  }
}

class TestClipboardEvent extends Event {
  readonly clipboardData: TestDataTransfer | null;
  constructor(type: string, init: EventInit & { clipboardData?: TestDataTransfer | null } = {}) {
    super(type, init);
    this.clipboardData = init.clipboardData ?? null;
  }
}

/** Installs the editing the page tests need; answers how to take it away again. */
export function installBrowserEditing(): () => void {
  const doc = document as Document & { execCommand: typeof execCommand };
  const previousExec = doc.execCommand;
  doc.execCommand = execCommand;
  const selectionPrototype = Selection.prototype as Selection & { modify?: Modify };
  const previousModify = selectionPrototype.modify;
  selectionPrototype.modify = function (this: Selection, alter: string, direction: string, granularity: string) {
    const host = editingHost(this.focusNode);
    if (!host) return;
    const text = elementText(host);
    const current = elementSelection(host);
    if (!current) return;
    const from = alter === "move" && current.start !== current.end && granularity === "character" ? null : current.focus;
    const focus =
      from === null
        ? direction === "backward" || direction === "left"
          ? current.start
          : current.end
        : moved(text, from, direction, granularity);
    if (alter === "extend") selectOffsets(host, current.anchor, focus);
    else selectOffsets(host, focus);
  };
  const descriptor = Object.getOwnPropertyDescriptor(HTMLElement.prototype, "isContentEditable");
  Object.defineProperty(HTMLElement.prototype, "isContentEditable", {
    configurable: true,
    get(this: HTMLElement) {
      return editingHost(this) !== null;
    },
  });
  const globals = globalThis as { DataTransfer?: unknown; ClipboardEvent?: unknown };
  const previousTransfer = globals.DataTransfer;
  const previousClipboardEvent = globals.ClipboardEvent;
  globals.DataTransfer = TestDataTransfer;
  globals.ClipboardEvent = TestClipboardEvent;
  return () => {
    doc.execCommand = previousExec;
    selectionPrototype.modify = previousModify;
    if (descriptor) Object.defineProperty(HTMLElement.prototype, "isContentEditable", descriptor);
    else delete (HTMLElement.prototype as { isContentEditable?: boolean }).isContentEditable;
    globals.DataTransfer = previousTransfer;
    globals.ClipboardEvent = previousClipboardEvent;
  };
}
