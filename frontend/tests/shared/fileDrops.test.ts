import { describe, expect, it } from "vitest";
import { carriesDroppedUris, carriesFiles } from "../../shared/fileDrops";

describe("files dragged from other applications", () => {
  const transfer = (types: string[], files: File[] = []) => ({ types, files }) as unknown as DataTransfer;
  const file = new File(["x"], "x.png", { type: "image/png" });

  it.each([
    ["a URI list without files (a file manager's drag)", ["text/uri-list", "text/html"], [], true, true],
    ["the engine's own files", ["Files", "text/uri-list"], [file], true, false],
    ["files announced by type only", ["Files"], [], true, false],
    ["text alone", ["text/plain"], [], false, false],
    ["nothing", [], [], false, false],
  ])("%s", (_name, types, files, isFileDrag, isUriDrop) => {
    expect(carriesFiles(transfer(types, files))).toBe(isFileDrag);
    expect(carriesDroppedUris(transfer(types, files))).toBe(isUriDrop);
  });
});
