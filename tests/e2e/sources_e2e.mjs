// Drives the real orvo-plen through WebKitWebDriver under the Xvfb display
// this process was started in: a source file of exactly 52,428,800 bytes is
// built in the page and sent through the page's bridge as the raw envelope
// of "create_source_file", then parsed with "parse_source_file"; one byte
// more is refused as too large. Prints how long the large call took.
// Usage: node sources_e2e.mjs PATH_TO_ORVO_PLEN
import { rmSync } from "node:fs";
import assert from "node:assert/strict";
import { launch, privateEnvironment, startDriver, waitForExit } from "./webdriver.mjs";

const executable = process.argv[2];
const { root, dataDir, env } = privateEnvironment("orvo-e2e-sources-");

let driver;
let session;
try {
  driver = await startDriver(env, { captureStderr: true });
  session = await launch(driver, executable);
  const { call, runAsync } = session;

  // The envelope is built and sent inside the page: only the answer and the
  // time it took come back over WebDriver.
  const send = (size) =>
    runAsync(
      `const size = arguments[0];
      const metadata = new TextEncoder().encode(JSON.stringify({ fileName: "large.txt", mediaType: "" }));
      const body = new Uint8Array(4 + metadata.length + size);
      new DataView(body.buffer).setUint32(0, metadata.length);
      body.set(metadata, 4);
      const line = new TextEncoder().encode("资料 line of text\\n");
      for (let at = 4 + metadata.length; at < body.length; at += line.length)
        body.set(line.subarray(0, Math.min(line.length, body.length - at)), at);
      const start = performance.now();
      window.__orvoIpc.invoke("create_source_file", body).then(
        (value) => done({ ok: true, value, ms: performance.now() - start }),
        (error) => done({ ok: false, error, ms: performance.now() - start }));`,
      [size],
    );

  const created = await send(52_428_800);
  assert.equal(created.ok, true, JSON.stringify(created.error));
  assert.equal(created.value.byteSize, 52_428_800);
  assert.equal(created.value.parseStatus, "pending");
  console.log(`create_source_file with 52,428,800 bytes: ${Math.round(created.ms)} ms`);

  const parsed = await call("parse_source_file", { sourceFileId: created.value.id });
  assert.equal(parsed.ok, true, JSON.stringify(parsed.error));
  assert.equal(parsed.value.parseStatus, "ready", parsed.value.parseError);
  assert.equal(parsed.value.extractionStrategy, "chunked-retrieval");

  const refused = await send(52_428_801);
  assert.deepEqual(refused.error, { code: "SOURCE_TOO_LARGE", message: "文件超过 50 MiB 限制" });
  console.log("sources e2e: ok");
} finally {
  if (session) await session.close().catch(() => {});
  if (driver) driver.stop();
  // The application may still be writing its data directory as it ends.
  await waitForExit(dataDir).catch(() => {});
  rmSync(root, { recursive: true, force: true, maxRetries: 5 });
}
process.exit(0);
