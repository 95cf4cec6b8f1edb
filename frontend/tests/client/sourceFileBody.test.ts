import { afterEach, describe, expect, it } from "vitest";
import { encodeCreateSourceFileBody } from "../../client/sourceFileBody";
import { installShellTransport } from "../../client/transport";
import { workspaceCommandClient } from "../../client/workspaceCommandClient";
import { FakeShell } from "../support/fakeShell";

function split(body: Uint8Array) {
  const length = new DataView(body.buffer, body.byteOffset, body.byteLength).getUint32(0, false);
  const metadata = JSON.parse(new TextDecoder().decode(body.subarray(4, 4 + length)));
  return { length, metadata, file: body.subarray(4 + length), headerBytes: [...body.subarray(0, 4)] };
}

describe("create_source_file raw body", () => {
  afterEach(() => installShellTransport(undefined));

  it("starts with the big-endian byte length of the UTF-8 metadata", () => {
    const file = new Uint8Array([0, 1, 2, 255]);
    const body = encodeCreateSourceFileBody(
      { fileName: "研究笔记.pdf", mediaType: "application/pdf", modifiedAtMillis: 1_700_000_000_123 },
      file,
    );
    const expectedJson = '{"fileName":"研究笔记.pdf","mediaType":"application/pdf","modifiedAtMillis":1700000000123}';
    const expectedLength = new TextEncoder().encode(expectedJson).length;
    expect(expectedLength).toBeGreaterThan(expectedJson.length); // the CJK name is counted in bytes
    const parts = split(body);
    expect(parts.length).toBe(expectedLength);
    expect(parts.headerBytes).toEqual([0, 0, 0, expectedLength]);
    expect(new TextDecoder().decode(body.subarray(4, 4 + expectedLength))).toBe(expectedJson);
    expect([...parts.file]).toEqual([0, 1, 2, 255]);
    expect(body.length).toBe(4 + expectedLength + 4);
  });

  it("writes all four length bytes in big-endian order for long metadata", () => {
    const fileName = "a".repeat(300) + ".txt";
    const body = encodeCreateSourceFileBody({ fileName, mediaType: "text/plain", modifiedAtMillis: null }, new Uint8Array());
    const length = split(body).length;
    expect(length).toBeGreaterThan(255);
    expect([...body.subarray(0, 4)]).toEqual([0, 0, (length >> 8) & 0xff, length & 0xff]);
  });

  it("sends an unknown modification time as null, and the file bytes unchanged", async () => {
    const shell = new FakeShell().install();
    const bytes = new TextEncoder().encode("# 标题\n正文");
    await workspaceCommandClient.createSourceFile("笔记.md", "text/markdown", bytes.buffer, undefined).catch(() => undefined);
    const call = shell.calls[0]!;
    expect(call.command).toBe("create_source_file");
    expect(call.body).toBeInstanceOf(Uint8Array);
    const parts = split(call.body as Uint8Array);
    expect(parts.metadata).toEqual({ fileName: "笔记.md", mediaType: "text/markdown", modifiedAtMillis: null });
    expect(Object.keys(parts.metadata)).toEqual(["fileName", "mediaType", "modifiedAtMillis"]);
    expect(new TextDecoder().decode(parts.file)).toBe("# 标题\n正文");
  });
});
