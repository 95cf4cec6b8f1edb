import { describe, expect, it } from "vitest";
import { carriesFiles, droppedFileUris, fileNameOfUri, localFileUris } from "../../shared/fileDrops";

describe("files dragged from other applications", () => {
  it.each([
    ["one local file", "file:///home/a/pic.png", ["file:///home/a/pic.png"]],
    [
      "CRLF lines, a comment, blanks",
      "# from the file manager\r\nfile:///a.md\r\n\r\n  file:///b.png  \r\n",
      ["file:///a.md", "file:///b.png"],
    ],
    ["localhost is local", "file://localhost/tmp/x.png", ["file://localhost/tmp/x.png"]],
    ["another host is not", "file://server/share/x.png", []],
    ["web links are no files", "https://example.com/x.png\nhttp://example.com/y.md", []],
    ["text that is no URI", "not a uri\n/etc/passwd", []],
  ])("%s", (_name, list, expected) => {
    expect(localFileUris(list)).toEqual(expected);
  });

  it.each([
    ["file:///tmp/%E8%93%9D%E8%89%B2.png", "蓝色.png"],
    ["file:///tmp/a%20b.md", "a b.md"],
    ["file:///tmp/100%25.png", "100%.png"],
  ])("%s is named %s", (uri, name) => {
    expect(fileNameOfUri(uri)).toBe(name);
  });

  it("a drop carries its URIs only when it carries no files of the engine's own", () => {
    const transfer = (types: string[], files: File[], list: string) =>
      ({ types, files, getData: (type: string) => (type === "text/uri-list" ? list : "") }) as unknown as DataTransfer;
    const file = new File(["x"], "x.png", { type: "image/png" });
    expect(droppedFileUris(transfer(["text/uri-list", "text/html"], [], "file:///a.png"))).toEqual(["file:///a.png"]);
    expect(droppedFileUris(transfer(["Files", "text/uri-list"], [file], "file:///a.png"))).toEqual([]);
    expect(droppedFileUris(transfer(["text/html"], [], "file:///a.png"))).toEqual([]);
    expect(carriesFiles(transfer(["text/uri-list"], [], ""))).toBe(true);
    expect(carriesFiles(transfer(["Files"], [], ""))).toBe(true);
    expect(carriesFiles(transfer(["text/plain"], [], ""))).toBe(false);
  });
});
