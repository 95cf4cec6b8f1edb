// Every keyboard label the pages show, for the platform the page runs on. The
// keys themselves are the same everywhere (Command or Control); only the names
// differ: macOS draws its modifier symbols, Linux and Windows spell the keys
// the way their own menus do ("Ctrl+Shift+K"). A label shown anywhere is taken
// from this one table, so that no screen keeps a Mac symbol on Linux.

export type KeyPlatform = "mac" | "other";

/** "mac" on Apple platforms by the browser's platform string, else "other". */
export function keyPlatform(platform: string = typeof navigator === "undefined" ? "" : navigator.platform): KeyPlatform {
  return /Mac|iPhone|iPad/i.test(platform) ? "mac" : "other";
}

const kLabels = {
  /** The sidebar's "搜索" and the search panel's idle count. */
  search: { mac: "⌘ K", other: "Ctrl+K" },
  /** The sidebar's "询问工作区". */
  askWorkspace: { mac: "⇧⌘ K", other: "Ctrl+Shift+K" },
  /** The quick-capture shortcut before the native side names it. */
  quickCapture: { mac: "⇧⌘ Space", other: "Ctrl+Shift+Space" },
  /** The quick-capture panel's submit key. */
  submitCapture: { mac: "⌘ ↵", other: "Ctrl+Enter" },
  /** The agent composer's hint: Enter sends, Shift+Enter breaks the line. */
  composerKeys: { mac: "↵ · Shift ↵ 换行", other: "Enter · Shift+Enter 换行" },
  /** The editor's formatting keys and block insertion. */
  bold: { mac: "⌘/Ctrl+B", other: "Ctrl+B" },
  italic: { mac: "⌘/Ctrl+I", other: "Ctrl+I" },
  strikethrough: { mac: "⌘/Ctrl+Shift+X", other: "Ctrl+Shift+X" },
  inlineCode: { mac: "⌘/Ctrl+`", other: "Ctrl+`" },
  insertBlock: { mac: "⌘/Ctrl + Enter", other: "Ctrl+Enter" },
  /** The modifier that, with Shift, extends a block selection by a click. */
  extendClick: { mac: "Command", other: "Ctrl" },
} as const satisfies Record<string, Record<KeyPlatform, string>>;

export type ShortcutName = keyof typeof kLabels;

/** The label of one shortcut on this platform (or the one given). */
export function shortcutLabel(name: ShortcutName, platform: KeyPlatform = keyPlatform()): string {
  return kLabels[name][platform];
}

/** A quick-capture label the native side answered, in this platform's spelling. */
export function quickCaptureShortcutLabel(answered: string, platform: KeyPlatform = keyPlatform()): string {
  if (platform === "mac") return answered;
  return answered === kLabels.quickCapture.mac ? kLabels.quickCapture.other : answered;
}
