import { describe, expect, it } from "vitest";
import { triggerEnd } from "../../editor/localEdits";
import { referenceTrigger } from "../../editor/references";

describe("where a reference trigger's text ends", () => {
  // The picker replaces the trigger text up to its end: that is the caret the trigger was read at.
  it.each([
    ["a wiki trigger", "[[ab", 4],
    ["an empty wiki trigger", "[[", 2],
    ["a mention", "see @Jo", 7],
    ["an empty mention", "@", 1],
    ["a wiki trigger after text", "x [[plan", 8],
    ["a wiki trigger before a later word", "[[ab cd", 4],
  ])("%s", (_name, text, caret) => {
    const trigger = referenceTrigger(text, caret);
    expect(trigger).not.toBeNull();
    expect(triggerEnd(trigger!)).toBe(caret);
  });
});
