// @vitest-environment happy-dom
import { describe, expect, it } from "vitest";
import { sanitizeMermaidSvg } from "../../../editor/mermaid";

const kSvg = `<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" viewBox="0 0 200 120" onload="x()">
<style>.node{fill:red}</style><style>@import url(https://example.org/a.css);</style>
<script>alert(1)</script><foreignObject><div>html</div></foreignObject><image href="https://example.org/i.png"/>
<a href="https://example.org"><text>linked</text></a>
<g class="edgePaths"><path class="flowchart-link" d="M0,0L10,10" marker-end="url(#arrow)"/></g>
<g class="node" transform="translate(50, 20)"><rect class="label-container" onclick="x()" fill="url(https://x/y)"/><text><tspan>A &amp;quot;q&amp;quot; &amp;#x263A;</tspan></text></g>
<g class="node" transform="translate(50, 90)"><rect/><text>B</text></g>
<use xlink:href="https://example.org/s.svg#a"/><use href="#local"/>
</svg>`;

describe("the SVG sanitiser", () => {
  it("removes active and external content and restyles by level", () => {
    const result = sanitizeMermaidSvg(kSvg, "flowchart TD\nA-->B", "light");
    expect(result.width).toBe(200);
    expect(result.height).toBe(120);
    const svg = new DOMParser().parseFromString(result.svg, "image/svg+xml").documentElement;
    for (const selector of ["script", "foreignObject", "image", "a"]) expect(svg.querySelector(selector)).toBeNull();
    expect(svg.textContent).toContain("linked");
    expect(svg.querySelectorAll("style")).toHaveLength(1);
    expect(result.svg).not.toMatch(/onload|onclick|example\.org/);
    expect(result.svg).toContain('href="#local"');
    expect(svg.getAttribute("role")).toBe("img");
    expect(svg.getAttribute("aria-label")).toBe("Mermaid 流程图");
    expect(svg.getAttribute("preserveAspectRatio")).toBe("xMidYMid meet");
    const nodes = svg.querySelectorAll(".node");
    expect(nodes[0]!.getAttribute("data-orvo-level")).toBe("0");
    expect(nodes[0]!.querySelector("rect")!.getAttribute("fill")).toBe("#e7f2ef");
    expect(nodes[1]!.getAttribute("data-orvo-level")).toBe("1");
    expect(nodes[1]!.querySelector("rect")!.getAttribute("fill")).toBe("#eef0fa");
    expect(nodes[0]!.querySelector("tspan")!.textContent).toBe('A "q" ☺');
    const underlay = svg.querySelector(".orvo-edge-underlay")!;
    expect(underlay.getAttribute("aria-hidden")).toBe("true");
    expect(underlay.hasAttribute("marker-end")).toBe(false);
    expect(underlay.nextElementSibling!.getAttribute("class")).toBe("flowchart-link");
  });

  it("leaves the drawing's size to the page: the library's width cap goes, other style stays", () => {
    const wide = `<svg xmlns="http://www.w3.org/2000/svg" width="100%" style="max-width: 956px; background-color: white;" viewBox="-6 -6 956 84"><g class="node"><rect/></g></svg>`;
    const svg = new DOMParser().parseFromString(sanitizeMermaidSvg(wide, "flowchart LR", "light").svg, "image/svg+xml").documentElement;
    expect(svg.getAttribute("style")).toBe("background-color: white");
    expect([svg.getAttribute("width"), svg.getAttribute("height")]).toStrictEqual(["956", "84"]);
    const capped = wide.replace(" background-color: white;", "");
    const bare = new DOMParser().parseFromString(sanitizeMermaidSvg(capped, "flowchart LR", "light").svg, "image/svg+xml").documentElement;
    expect(bare.hasAttribute("style")).toBe(false);
  });

  it("ranks bottom-to-top flows from the bottom", () => {
    const result = sanitizeMermaidSvg(kSvg, "graph BT\nA-->B", "dark");
    const nodes = new DOMParser().parseFromString(result.svg, "image/svg+xml").querySelectorAll(".node");
    expect(nodes[1]!.getAttribute("data-orvo-level")).toBe("0");
    expect(nodes[1]!.querySelector("rect")!.getAttribute("fill")).toBe("#29413a");
  });

  it.each([
    { svg: "<svg", message: "Mermaid SVG is invalid" },
    { svg: '<html xmlns="http://www.w3.org/1999/xhtml"/>', message: "Mermaid SVG is invalid" },
    { svg: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 0 5"/>', message: "Mermaid SVG dimensions are invalid" },
    { svg: "x".repeat(2_000_001), message: "Mermaid SVG is too large" },
    {
      svg: `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1 1">${'<g class="node"/>'.repeat(251)}</svg>`,
      message: "Mermaid diagram has too many nodes",
    },
  ])("fails with $message", ({ svg, message }) => {
    expect(() => sanitizeMermaidSvg(svg, "flowchart TD", "light")).toThrow(message);
  });
});
