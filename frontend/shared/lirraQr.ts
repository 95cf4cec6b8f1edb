// The install card's QR code: the companion app's page in the phone app
// store, set here at build time, encoded at error-correction level M and
// drawn as vector graphics with a quiet zone of two modules.

import QRCode from "qrcode";

/**
 * The companion app's store page. Under the reserved .invalid domain until
 * the release configuration names the published page, so that no build ever
 * sends a person to a guessed address.
 */
export const kLirraInstallUrl = "https://lirra.orvo.invalid/ios";
export const kLirraQrPixels = 148;
export const kLirraQrMargin = 2;

export interface LirraQrPath {
  /** Modules per side, the margin included. */
  readonly extent: number;
  /** One SVG path of unit squares, one per dark module. */
  readonly path: string;
}

export function lirraQrPath(text: string): LirraQrPath {
  const code = QRCode.create(text, { errorCorrectionLevel: "M" });
  const size = code.modules.size;
  let path = "";
  for (let row = 0; row < size; row += 1) {
    for (let column = 0; column < size; column += 1) {
      if (code.modules.get(row, column)) path += `M${column + kLirraQrMargin} ${row + kLirraQrMargin}h1v1h-1z`;
    }
  }
  return { extent: size + 2 * kLirraQrMargin, path };
}
