import { describe, expect, it } from "vitest";
import { keyPlatform, quickCaptureShortcutLabel, shortcutLabel } from "../../client/shortcutLabels";

describe("shortcut labels", () => {
  it.each([
    ["MacIntel", "mac"],
    ["iPad", "mac"],
    ["Linux x86_64", "other"],
    ["Win32", "other"],
    ["", "other"],
  ] as const)("platform %s reads as %s", (platform, expected) => {
    expect(keyPlatform(platform)).toBe(expected);
  });

  it.each([
    ["search", "⌘ K", "Ctrl+K"],
    ["askWorkspace", "⇧⌘ K", "Ctrl+Shift+K"],
    ["quickCapture", "⇧⌘ Space", "Ctrl+Shift+Space"],
    ["submitCapture", "⌘ ↵", "Ctrl+Enter"],
    ["composerKeys", "↵ · Shift ↵ 换行", "Enter · Shift+Enter 换行"],
    ["bold", "⌘/Ctrl+B", "Ctrl+B"],
    ["insertBlock", "⌘/Ctrl + Enter", "Ctrl+Enter"],
    ["extendClick", "Command", "Ctrl"],
  ] as const)("%s reads %s on macOS and %s elsewhere", (name, mac, other) => {
    expect(shortcutLabel(name, "mac")).toBe(mac);
    expect(shortcutLabel(name, "other")).toBe(other);
    // No label outside macOS keeps a Mac key symbol.
    expect(shortcutLabel(name, "other")).not.toMatch(/[⌘⇧⌥↵]|Command/);
  });

  it("spells a Mac quick-capture label the native side answered the local way", () => {
    expect(quickCaptureShortcutLabel("⇧⌘ Space", "other")).toBe("Ctrl+Shift+Space");
    expect(quickCaptureShortcutLabel("Ctrl+Shift+Space", "other")).toBe("Ctrl+Shift+Space");
    expect(quickCaptureShortcutLabel("⇧⌘ Space", "mac")).toBe("⇧⌘ Space");
  });
});
