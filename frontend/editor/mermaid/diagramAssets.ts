// The PNG images of a document's diagrams for a DOCX export: each diagram
// rendered in the light appearance, rasterised at up to twice its size
// within 2,400 × 1,800 pixels on the diagram background, and sent with its
// source hash so the native side can match it to the exported snapshot.

import { kDiagramPalettes } from "./palette";
import type { SanitizedSvg } from "./sanitize";
import { kRenderTimedOut } from "./render";
import { mermaidSourceOf, type DiagramBlockInput } from "./validation";

export interface DiagramAssetInput {
  readonly blockId: string;
  readonly sourceHash: string;
  readonly mediaType: "image/png";
  readonly dataBase64: string;
  readonly width: number;
  readonly height: number;
}

export const kMaxDiagramAttempts = 64;
export const kMaxDiagramAssetBytes = 5_000_000;
export const kMaxDiagramAssetBytesTotal = 20_000_000;

/** What building the assets needs from the page. */
export interface DiagramAssetEnvironment {
  render(source: string): Promise<SanitizedSvg>;
  /** PNG bytes of the SVG drawn at width × height on a filled background. */
  rasterize(svg: string, width: number, height: number, background: string): Promise<Uint8Array>;
  sha256Hex(text: string): Promise<string>;
}

export function rasterSize(width: number, height: number): { width: number; height: number } {
  const scale = Math.min(2, 2400 / width, 1800 / height);
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

// The binary text is built 32,768 bytes at a time (an argument list of a
// whole image would overflow the call stack), then encoded once.
export function base64OfBytes(bytes: Uint8Array): string {
  let binary = "";
  for (let at = 0; at < bytes.length; at += 32_768) {
    binary += String.fromCharCode(...bytes.subarray(at, at + 32_768));
  }
  return btoa(binary);
}

/** The byte limits of one image and of all of a document's images. */
export interface DiagramAssetLimits {
  readonly perAsset: number;
  readonly total: number;
}

const kDiagramAssetLimits: DiagramAssetLimits = { perAsset: kMaxDiagramAssetBytes, total: kMaxDiagramAssetBytesTotal };

export async function buildDiagramAssets(
  blocks: readonly DiagramBlockInput[],
  environment: DiagramAssetEnvironment,
  limits: DiagramAssetLimits = kDiagramAssetLimits,
): Promise<DiagramAssetInput[]> {
  const assets: DiagramAssetInput[] = [];
  let total = 0;
  let attempts = 0;
  for (const block of blocks) {
    const source = mermaidSourceOf(block);
    if (source === null) continue;
    if (attempts === kMaxDiagramAttempts) break;
    attempts += 1;
    try {
      const rendered = await environment.render(source);
      const size = rasterSize(rendered.width, rendered.height);
      const png = await environment.rasterize(rendered.svg, size.width, size.height, kDiagramPalettes.light.background);
      // Measured before encoding: an image over a limit is never encoded.
      const bytes = png.length;
      if (bytes > limits.perAsset || total + bytes > limits.total) continue;
      total += bytes;
      const dataBase64 = base64OfBytes(png);
      assets.push({
        blockId: block.id,
        sourceHash: await environment.sha256Hex(source),
        mediaType: "image/png",
        dataBase64,
        width: size.width,
        height: size.height,
      });
    } catch (error) {
      if (error instanceof Error && error.message === kRenderTimedOut) break;
    }
  }
  return assets;
}

/** The page's environment: the shared renderer, a canvas, Web Crypto. */
export function browserDiagramAssetEnvironment(render: (source: string) => Promise<SanitizedSvg>): DiagramAssetEnvironment {
  return {
    render,
    async rasterize(svg, width, height, background) {
      const image = new Image();
      const url = URL.createObjectURL(new Blob([svg], { type: "image/svg+xml" }));
      try {
        await new Promise<void>((resolve, reject) => {
          image.onload = () => resolve();
          image.onerror = () => reject(new Error("Mermaid SVG could not be rasterized"));
          image.src = url;
        });
        const canvas = document.createElement("canvas");
        canvas.width = width;
        canvas.height = height;
        const context = canvas.getContext("2d");
        if (!context) throw new Error("Canvas is unavailable");
        context.fillStyle = background;
        context.fillRect(0, 0, width, height);
        context.drawImage(image, 0, 0, width, height);
        const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, "image/png"));
        if (!blob) throw new Error("PNG encoding failed");
        return new Uint8Array(await blob.arrayBuffer());
      } finally {
        URL.revokeObjectURL(url);
      }
    },
    async sha256Hex(text) {
      const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
      return Array.from(new Uint8Array(digest), (byte) => byte.toString(16).padStart(2, "0")).join("");
    },
  };
}
