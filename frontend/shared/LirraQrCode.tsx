// The companion app's install code (or a link code), drawn as an SVG square.

import { useMemo } from "react";
import { kLirraInstallUrl, kLirraQrPixels, lirraQrPath } from "./lirraQr";

export function LirraQrCode(props: { readonly text?: string }) {
  const qr = useMemo(() => lirraQrPath(props.text ?? kLirraInstallUrl), [props.text]);
  return (
    <figure className="lirra-qr">
      <svg
        role="img"
        aria-label="Orvo·Lirra iPhone 安装二维码"
        width={kLirraQrPixels}
        height={kLirraQrPixels}
        viewBox={`0 0 ${qr.extent} ${qr.extent}`}
        shapeRendering="crispEdges"
      >
        <rect width={qr.extent} height={qr.extent} fill="#ffffff" />
        <path d={qr.path} fill="#000000" />
      </svg>
      <figcaption>使用 iPhone 相机扫码安装</figcaption>
    </figure>
  );
}
