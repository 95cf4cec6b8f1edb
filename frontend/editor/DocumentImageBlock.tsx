// An image block with a stored attachment: the picture, read back through the
// window's image loader and shown as a data URL, and its size and alignment
// choices. A choice is one "setImageLayout" command through the editor.

import { useEffect, useState, type ReactNode } from "react";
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
  const [loaded, setLoaded] = useState<Loaded>(() => {
    const url = cache.get(attachmentId);
    return url ? { state: "shown", url } : { state: "loading" };
  });
  useEffect(() => {
    const known = cache.get(attachmentId);
    if (known) {
      setLoaded({ state: "shown", url: known });
      return;
    }
    let live = true;
    setLoaded({ state: "loading" });
    const load = props.onLoad;
    (load ? load(attachmentId) : Promise.reject(new Error("no image loader")))
      .then((data) => {
        const url = imageDataUrl(data);
        if (!live) return;
        if (!url) return setLoaded({ state: "failed" });
        remember(attachmentId, url);
        setLoaded({ state: "shown", url });
      })
      .catch(() => {
        if (live) setLoaded({ state: "failed" });
      });
    return () => {
      live = false;
    };
  }, [attachmentId]); // eslint-disable-line react-hooks/exhaustive-deps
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
