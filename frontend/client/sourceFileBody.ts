// The raw body of "create_source_file": a 4-byte big-endian unsigned length L
// of the metadata, L bytes of UTF-8 JSON {fileName, mediaType,
// modifiedAtMillis}, then the file's bytes unchanged.

export interface SourceFileMetadata {
  readonly fileName: string;
  readonly mediaType: string;
  /** null when the modification time is unknown. */
  readonly modifiedAtMillis: number | null;
}

/** The native side refuses a metadata length outside 1 to this. */
export const kMaxSourceMetadataBytes = 16_384;
/** The native side refuses more file bytes than this. */
export const kMaxSourceFileBytes = 50 * 1024 * 1024;

export function encodeCreateSourceFileBody(metadata: SourceFileMetadata, bytes: Uint8Array | ArrayBuffer): Uint8Array {
  const file = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  const json = JSON.stringify({
    fileName: metadata.fileName,
    mediaType: metadata.mediaType,
    modifiedAtMillis: metadata.modifiedAtMillis ?? null,
  });
  const encoded = new TextEncoder().encode(json);
  const body = new Uint8Array(4 + encoded.length + file.length);
  new DataView(body.buffer).setUint32(0, encoded.length, false);
  body.set(encoded, 4);
  body.set(file, 4 + encoded.length);
  return body;
}
