// Pictures in the editor: the layout choices of an image block and what the
// native side stores for them. The picture itself is always read back from
// its stored attachment, never from a file URL.

export type ImageSize = "small" | "medium" | "large" | "full";
export type ImageAlignment = "left" | "center" | "right";

export const kImageSizes: readonly (readonly [ImageSize, string])[] = [
  ["small", "小"],
  ["medium", "中"],
  ["large", "大"],
  ["full", "满宽"],
];

export const kImageAlignments: readonly (readonly [ImageAlignment, string])[] = [
  ["left", "左"],
  ["center", "中"],
  ["right", "右"],
];

/** The width an image takes, in percent of the text column; the export uses the same steps. */
const kSizePercent: Record<ImageSize, number> = { small: 40, medium: 62, large: 82, full: 100 };

export interface ImageLayout {
  readonly size: ImageSize;
  readonly alignment: ImageAlignment;
  readonly percent: number;
}

/** An image block's layout from its properties; anything unknown is the default (large, centred). */
export function imageLayoutOf(properties: Readonly<Record<string, unknown>> | undefined): ImageLayout {
  const size = properties?.imageSize;
  const alignment = properties?.imageAlign;
  const chosenSize: ImageSize = kImageSizes.some(([value]) => value === size) ? (size as ImageSize) : "large";
  const chosenAlignment: ImageAlignment = kImageAlignments.some(([value]) => value === alignment)
    ? (alignment as ImageAlignment)
    : "center";
  return { size: chosenSize, alignment: chosenAlignment, percent: kSizePercent[chosenSize] };
}

/** The attachment an image block shows, or null (then it is edited as text). */
export function imageAttachmentId(block: {
  readonly kind: string;
  readonly properties?: Readonly<Record<string, unknown>>;
}): string | null {
  if (block.kind !== "image") return null;
  const id = block.properties?.attachmentId;
  return typeof id === "string" && id !== "" ? id : null;
}

export interface DocumentImageData {
  readonly attachmentId: string;
  readonly mediaType: string;
  readonly dataBase64: string;
}

/** The answer of "read_document_image" as a data URL, or null when it is not one of a picture. */
export function imageDataUrl(data: unknown): string | null {
  if (typeof data !== "object" || data === null) return null;
  const { mediaType, dataBase64 } = data as Partial<DocumentImageData>;
  if ((mediaType !== "image/png" && mediaType !== "image/jpeg") || typeof dataBase64 !== "string" || dataBase64 === "") return null;
  return `data:${mediaType};base64,${dataBase64}`;
}
