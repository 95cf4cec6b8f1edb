import { describe, expect, it } from "vitest";
import { mermaidSourceOf, normalizeMermaidSource, validateMermaidSource } from "../../../editor/mermaid";

describe("Mermaid source validation", () => {
  it.each([
    { source: "flowchart TD\n  A --> B", reason: null },
    { source: "graph lr\nA-->B", reason: null },
    { source: "%% note\nflowchart LR\nA-->B", reason: null },
    { source: "  \n", reason: "empty" },
    { source: "flowchart TD\n" + "x".repeat(50_000), reason: "source_too_large" },
    { source: "flowchart TD\n" + "A\n".repeat(1_000), reason: "too_many_lines" },
    { source: "%%{init: {'theme':'dark'}}%%\nflowchart TD\nA-->B", reason: "configuration_directive_forbidden" },
    { source: "%%{ config : {} }%%\nflowchart TD\nA-->B", reason: "configuration_directive_forbidden" },
    { source: "flowchart TD\nA-->B\n  click A callback", reason: "link_directive_forbidden" },
    { source: "flowchart TD\nhref A x", reason: "link_directive_forbidden" },
    { source: "flowchart TD\nA[see https://example.org]", reason: "external_resource_forbidden" },
    { source: "flowchart TD\nA[JavaScript:alert(1)]", reason: "external_resource_forbidden" },
    { source: "flowchart TD\nstyle A fill:url(http)", reason: "external_resource_forbidden" },
    { source: "flowchart TD\nA@{ img: 'x.png' }", reason: "external_resource_forbidden" },
    { source: "flowchart TD\nA[<b>bold</b>]", reason: "html_forbidden" },
    { source: "flowchart TD\nA[<!-- x -->]", reason: "html_forbidden" },
    { source: "sequenceDiagram\nA->>B: hi", reason: "unsupported_diagram_type" },
    { source: "flowchart XY\nA-->B", reason: "unsupported_diagram_type" },
  ])("$reason", ({ source, reason }) => {
    expect(validateMermaidSource(source)).toEqual(reason === null ? { valid: true } : { valid: false, reason });
  });

  it("allows a fragment url and a plain word before a colon", () => {
    expect(validateMermaidSource("flowchart TD\nstyle A fill:url(#g)\nB[note: data]")).toEqual({ valid: true });
  });
});

describe("curly-quote normalisation", () => {
  it.each([
    { source: "flowchart TD\nA[“计划 A”] --> B(“x”)", normalized: 'flowchart TD\nA["计划 A"] --> B("x")' },
    { source: 'A((  “quote "in"”  ))', normalized: 'A(("quote #quot;in#quot;"))' },
    { source: 'A["“kept”"]', normalized: 'A["“kept”"]' },
    { source: "%% A[“comment”]", normalized: "%% A[“comment”]" },
    { source: "[“no id”]", normalized: "[“no id”]" },
    { source: "A{“x” y}", normalized: "A{“x” y}" },
    { source: "a\r\nb\rc", normalized: "a\nb\nc" },
  ])("$source", ({ source, normalized }) => {
    expect(normalizeMermaidSource(source)).toBe(normalized);
  });
});

describe("diagram blocks", () => {
  it.each([
    { block: { id: "a", kind: "codeBlock", content: "", body: { kind: "codeContent", text: "x", language: " Mermaid " } }, source: "x" },
    { block: { id: "b", kind: "codeBlock", content: "y", properties: { language: "MERMAID" } }, source: "y" },
    { block: { id: "c", kind: "codeBlock", content: "", body: { kind: "codeContent", text: "x", language: "mermaid-js" } }, source: null },
    { block: { id: "d", kind: "paragraph", content: "x", properties: { language: "mermaid" } }, source: null },
  ])("$block.id", ({ block, source }) => {
    expect(mermaidSourceOf(block)).toBe(source);
  });
});
