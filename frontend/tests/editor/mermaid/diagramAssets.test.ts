// @vitest-environment happy-dom
import { describe, expect, it } from "vitest";
import { buildDiagramAssets, MermaidRenderer, rasterSize, type DiagramAssetEnvironment } from "../../../editor/mermaid";
import { base64OfBytes } from "../../../editor/mermaid/diagramAssets";
import { kDiagramFontFamily } from "../../../editor/mermaid/palette";

function diagram(index: number) {
  return {
    id: `d${index}`,
    kind: "codeBlock",
    content: "",
    body: { kind: "codeContent", text: `flowchart TD\nA${index}-->B`, language: "mermaid" },
  };
}

function environment(options: { pngBytes?: (source: string) => number; failing?: Set<string>; timeoutAt?: string } = {}) {
  const rendered: string[] = [];
  const env: DiagramAssetEnvironment = {
    async render(source) {
      rendered.push(source);
      if (source === options.timeoutAt) throw new Error("Mermaid render timed out");
      if (options.failing?.has(source)) throw new Error("Mermaid source rejected: html_forbidden");
      return { svg: "<svg/>", width: 400, height: 300 };
    },
    async rasterize(_svg, width, height) {
      const size = options.pngBytes?.(rendered.at(-1)!) ?? 10;
      return new Uint8Array(size).fill((width % 256) ^ (height % 256));
    },
    async sha256Hex(text) {
      return `hash:${text.length}`;
    },
  };
  return { env, rendered };
}

describe("buildDiagramAssets", () => {
  it("makes at most 64 attempts for 70 diagrams", async () => {
    const blocks = [{ id: "p", kind: "paragraph", content: "x" }, ...Array.from({ length: 70 }, (_, i) => diagram(i))];
    const { env, rendered } = environment();
    const assets = await buildDiagramAssets(blocks, env);
    expect(rendered).toHaveLength(64);
    expect(assets).toHaveLength(64);
    expect(assets[0]).toMatchObject({ blockId: "d0", mediaType: "image/png", width: 800, height: 600 });
    expect(atob(assets[0]!.dataBase64)).toHaveLength(10);
  });

  it("skips failures and oversized images and stops at a timeout", async () => {
    const blocks = Array.from({ length: 6 }, (_, i) => diagram(i));
    const sources = blocks.map((block) => block.body.text);
    const { env, rendered } = environment({
      failing: new Set([sources[0]!]),
      // One image just over the per-image limit and one just under it.
      pngBytes: (source) => (source === sources[1] ? 101 : source === sources[2] ? 99 : 10),
      timeoutAt: sources[5],
    });
    const assets = await buildDiagramAssets(blocks, env, { perAsset: 100, total: 1_000 });
    expect(assets.map((asset) => asset.blockId)).toEqual(["d2", "d3", "d4"]);
    expect(atob(assets[0]!.dataBase64)).toHaveLength(99);
    expect(rendered).toHaveLength(6);
  });

  it("leaves out an image that would take the document past its total", async () => {
    const blocks = Array.from({ length: 4 }, (_, i) => diagram(i));
    const { env } = environment({ pngBytes: () => 40 });
    const assets = await buildDiagramAssets(blocks, env, { perAsset: 100, total: 100 });
    expect(assets.map((asset) => asset.blockId)).toEqual(["d0", "d1"]);
  });

  it("encodes an image of more bytes than one call's argument list takes", () => {
    const bytes = Uint8Array.from({ length: 70_000 }, (_, i) => i % 251);
    const decoded = atob(base64OfBytes(bytes));
    expect(decoded).toHaveLength(70_000);
    expect(decoded.charCodeAt(69_999)).toBe(69_999 % 251);
  });

  it("scales to at most 2,400 by 1,800 and at most twice", () => {
    expect(rasterSize(400, 300)).toEqual({ width: 800, height: 600 });
    expect(rasterSize(3000, 600)).toEqual({ width: 2400, height: 480 });
    expect(rasterSize(500, 4000)).toEqual({ width: 225, height: 1800 });
    expect(rasterSize(0.2, 0.2)).toEqual({ width: 1, height: 1 });
  });
});

describe("the render queue", () => {
  it("renders one at a time and rejects sources before loading the library", async () => {
    const events: string[] = [];
    let loads = 0;
    const renderer = new MermaidRenderer(async () => {
      loads += 1;
      return {
        initialize: (config) => events.push(`init ${String((config["themeVariables"] as Record<string, string>)["primaryColor"])}`),
        parse: async () => undefined,
        async render(id, text) {
          events.push(`start ${text.split("\n")[1]}`);
          await Promise.resolve();
          events.push(`end ${text.split("\n")[1]}`);
          expect(id).toMatch(/^orvo-mermaid-\d+-\d+$/);
          return { svg: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"/>' };
        },
      };
    });
    await expect(renderer.render("sequenceDiagram\nA->>B: x", "light")).rejects.toThrow(
      "Mermaid source rejected: unsupported_diagram_type",
    );
    expect(loads).toBe(0);
    await Promise.all([renderer.render("flowchart TD\nA-->B", "light"), renderer.render("flowchart TD\nC-->D", "light")]);
    await renderer.render("flowchart TD\nE-->F", "dark");
    expect(events).toEqual([
      "init #e7f2ef",
      "start A-->B",
      "end A-->B",
      "start C-->D",
      "end C-->D",
      "init #29413a",
      "start E-->F",
      "end E-->F",
    ]);
    expect(loads).toBe(1);
  });

  it("sets and measures the labels in the face it is given, configuring again when it changes", async () => {
    const faces: string[] = [];
    const renderer = new MermaidRenderer(async () => ({
      initialize: (config) => faces.push(String(config["fontFamily"])),
      parse: async () => undefined,
      render: async () => ({ svg: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"/>' }),
    }));
    await renderer.render("flowchart TD\nA-->B", "light");
    await renderer.render("flowchart TD\nA-->B", "light", '"Export Face", sans-serif');
    await renderer.render("flowchart TD\nC-->D", "light", '"Export Face", sans-serif');
    await renderer.render("flowchart TD\nA-->B", "light");
    expect(faces).toEqual([kDiagramFontFamily, '"Export Face", sans-serif', kDiagramFontFamily]);
  });

  it("times a hanging render out and goes on with the next", async () => {
    const renderer = new MermaidRenderer(
      async () => ({
        initialize: () => undefined,
        parse: async () => undefined,
        render: (_id, text) =>
          text.includes("hang")
            ? new Promise<never>(() => undefined)
            : Promise.resolve({ svg: '<svg xmlns="http://www.w3.org/2000/svg" width="3" height="4"/>' }),
      }),
      20,
    );
    const hanging = renderer.render("flowchart TD\nhang-->B", "light");
    const next = renderer.render("flowchart TD\nA-->B", "light");
    await expect(hanging).rejects.toThrow("Mermaid render timed out");
    await expect(next).resolves.toMatchObject({ width: 3, height: 4 });
  });
});
