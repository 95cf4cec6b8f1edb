// An image block with a stored attachment: the picture, read back through the
// window's image loader and shown as a data URL, and its size and alignment
// choices. A choice is one "setImageLayout" command through the editor.

import { useEffect, useEffectEvent, useState, type ReactNode } from "react";
import { imageDataUrl, imageLayoutOf, kImageAlignments, kImageSizes, type ImageAlignment, type ImageSize } from "./documentImages";

/** Pictures already read, by attachment id (an attachment's bytes never change): a few, oldest dropped first. */
const kCached = 24;
const cache = new Map<string, string>();

function remember(attachmentId: string, url: string): void {
  cache.delete(attachmentId);
  cache.set(attachmentId, url);
  while (cache.size > kCached) cache.delete(cache.keys().next().value as string);
}

type Loaded = { readonly state: "loading" } | { readonly state: "shown"; readonly url: string } | { readonly state: "failed" };

export function DocumentImageBlock(props: {
  readonly attachmentId: string;
  /** The block's plain content: the picture's alternative text. */
  readonly alt: string;
  readonly properties: Readonly<Record<string, unknown>> | undefined;
  readonly disabled: boolean;
  readonly onLoad: ((attachmentId: string) => Promise<unknown>) | undefined;
  readonly onLayout: (alignment: ImageAlignment, size: ImageSize) => void;
}): ReactNode {
  const { attachmentId } = props;
  // What was read for one attachment; a picture already read is shown from the cache at once.
  const [read, setRead] = useState<{ readonly attachmentId: string; readonly loaded: Loaded } | null>(null);
  const known = cache.get(attachmentId);
  const loaded: Loaded = known ? { state: "shown", url: known } : read?.attachmentId === attachmentId ? read.loaded : { state: "loading" };
  // The loader is no input of the picture: the latest one reads it.
  const load = useEffectEvent((id: string) => (props.onLoad ? props.onLoad(id) : Promise.reject(new Error("no image loader"))));
  useEffect(() => {
    if (cache.has(attachmentId)) return;
    let live = true;
    load(attachmentId)
      .then((data) => {
        const url = imageDataUrl(data);
        if (!live) return;
        if (!url) return setRead({ attachmentId, loaded: { state: "failed" } });
        remember(attachmentId, url);
        setRead({ attachmentId, loaded: { state: "shown", url } });
      })
      .catch(() => {
        if (live) setRead({ attachmentId, loaded: { state: "failed" } });
      });
    return () => {
      live = false;
    };
  }, [attachmentId]);
  const alt = props.alt.trim() === "" ? "图片" : props.alt;
  const layout = imageLayoutOf(props.properties);
  return (
    <div className={`block-content document-image image-align-${layout.alignment}`} data-attachment-id={attachmentId}>
      <figure className="document-image-frame" style={{ width: `${layout.percent}%` }}>
        {loaded.state === "shown" ? (
          <img src={loaded.url} alt={alt} draggable={false} />
        ) : loaded.state === "loading" ? (
          <p className="document-image-status">正在载入图片…</p>
        ) : (
          <p className="document-image-status is-failed">{`图片资源不可用：${alt}`}</p>
        )}
      </figure>
      <div className="document-image-controls">
        <span role="group" aria-label="尺寸">
          <span className="document-image-control-label">尺寸</span>
          {kImageSizes.map(([size, text]) => (
            <button
              key={size}
              type="button"
              aria-pressed={layout.size === size}
              disabled={props.disabled || layout.size === size}
              onMouseDown={(event) => event.preventDefault()}
              onClick={() => props.onLayout(layout.alignment, size)}
            >
              {text}
            </button>
          ))}
        </span>
        <span role="group" aria-label="对齐">
          <span className="document-image-control-label">对齐</span>
          {kImageAlignments.map(([alignment, text]) => (
            <button
              key={alignment}
              type="button"
              aria-pressed={layout.alignment === alignment}
              disabled={props.disabled || layout.alignment === alignment}
              onMouseDown={(event) => event.preventDefault()}
              onClick={() => props.onLayout(alignment, layout.size)}
            >
              {text}
            </button>
          ))}
        </span>
      </div>
    </div>
  );
}
