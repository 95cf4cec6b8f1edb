import { describe, expect, it } from "vitest";
import { imageAttachmentId, imageDataUrl, imageLayoutOf } from "../../editor/documentImages";

describe("an image block's layout", () => {
  const cases: Array<[string, Record<string, unknown> | undefined, { size: string; alignment: string; percent: number }]> = [
    ["as inserted", { imageSize: "large", imageAlign: "center" }, { size: "large", alignment: "center", percent: 82 }],
    ["small, left", { imageSize: "small", imageAlign: "left" }, { size: "small", alignment: "left", percent: 40 }],
    ["medium, right", { imageSize: "medium", imageAlign: "right" }, { size: "medium", alignment: "right", percent: 62 }],
    ["full width", { imageSize: "full" }, { size: "full", alignment: "center", percent: 100 }],
    ["no properties", undefined, { size: "large", alignment: "center", percent: 82 }],
    // Exact and case-sensitive, as the export reads them.
    ["unknown values", { imageSize: "Full", imageAlign: 3 }, { size: "large", alignment: "center", percent: 82 }],
  ];
  it.each(cases)("%s", (_name, properties, expected) => {
    expect(imageLayoutOf(properties)).toEqual(expected);
  });
});

describe("pictures in the editor", () => {
  it("an image block shows a picture only with an attachment id", () => {
    expect(imageAttachmentId({ kind: "image", properties: { attachmentId: "a1" } })).toBe("a1");
    expect(imageAttachmentId({ kind: "image", properties: { attachmentId: "" } })).toBeNull();
    expect(imageAttachmentId({ kind: "image" })).toBeNull();
    expect(imageAttachmentId({ kind: "paragraph", properties: { attachmentId: "a1" } })).toBeNull();
  });

  it("the stored picture becomes a data URL of a PNG or JPEG only", () => {
    expect(imageDataUrl({ attachmentId: "a", mediaType: "image/png", dataBase64: "iVBO" })).toBe("data:image/png;base64,iVBO");
    expect(imageDataUrl({ attachmentId: "a", mediaType: "image/jpeg", dataBase64: "/9j/" })).toBe("data:image/jpeg;base64,/9j/");
    for (const answer of [
      null,
      "x",
      { mediaType: "image/svg+xml", dataBase64: "PHN2Zz4=" },
      { mediaType: "image/png", dataBase64: "" },
      { mediaType: "image/png" },
    ])
      expect(imageDataUrl(answer)).toBeNull();
  });
});
