// Real office files for the end-to-end scripts, written by LibreOffice: a
// conversion in a private LibreOffice profile, and a presentation of four
// slides that each carry their own text ("Slide N", "Orbit point N").
import { spawnSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { scaled } from "./webdriver.mjs";

// Converts `source` into `target` (a LibreOffice filter such as "pptx") in
// `folder`, with a LibreOffice profile of its own there.
export function soffice(folder, source, target) {
  const done = spawnSync(
    "soffice",
    [`-env:UserInstallation=file://${join(folder, "lo-profile")}`, "--headless", "--convert-to", target, "--outdir", folder, source],
    { encoding: "utf8", timeout: scaled(120000) },
  );
  if (done.status !== 0) throw new Error(`soffice ${target}: ${done.error?.message ?? done.stderr}`);
}

// Writes the four-slide presentation as deck.pptx in `folder`; answers its path.
export function writeDeck(folder) {
  const slides = [1, 2, 3, 4]
    .map(
      (i) =>
        `<draw:page draw:name="p${i}"><draw:frame presentation:class="title" svg:x="1cm" svg:y="1cm" svg:width="20cm" ` +
        `svg:height="3cm"><draw:text-box><text:p>Slide ${i}</text:p></draw:text-box></draw:frame>` +
        `<draw:frame presentation:class="outline" svg:x="1cm" svg:y="5cm" svg:width="20cm" svg:height="9cm">` +
        `<draw:text-box><text:p>Orbit point ${i}</text:p></draw:text-box></draw:frame></draw:page>`,
    )
    .join("");
  writeFileSync(
    join(folder, "deck.fodp"),
    '<?xml version="1.0" encoding="UTF-8"?><office:document ' +
      'xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" ' +
      'xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" ' +
      'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" ' +
      'xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0" ' +
      'xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" office:version="1.2" ' +
      'office:mimetype="application/vnd.oasis.opendocument.presentation"><office:body>' +
      `<office:presentation>${slides}</office:presentation></office:body></office:document>`,
  );
  soffice(folder, join(folder, "deck.fodp"), "pptx");
  return join(folder, "deck.pptx");
}
