// The outline's jump to a heading: the stage scrolls so that the heading's row starts 24 px below its
// top. Where the stage has to go is known only roughly at first: rows not made yet stand in gaps of
// an estimated height, and the rows made on the way (or measured anew after the window changed size)
// move the heading. So once the scroll has come to rest the row is measured again and the stage
// set right, until it stands where it should.

/** Where a heading's row stands below the stage's top after a jump, in pixels. */
export const kJumpOffset = 24;
/** Frames without any scrolling after which the stage counts as at rest. */
const kRestFrames = 3;
/** Corrections at most: each one lands on rows made by the one before. */
const kCorrections = 8;
/** A jump that has not settled by then gives up. */
const kDeadlineMs = 5000;

/**
 * Scrolls `stage` so that the row `row` answers starts `kJumpOffset` below the stage's top, and
 * corrects it once it is at rest. The person scrolling, clicking or pressing a key meanwhile ends
 * the correction, as does the answer; answers how to end it.
 */
export function jumpToRow(stage: HTMLElement, row: () => HTMLElement | null, smooth: boolean): () => void {
  const offset = () => {
    const element = row();
    return element ? element.getBoundingClientRect().top - stage.getBoundingClientRect().top : null;
  };
  const first = offset();
  if (first === null) return () => undefined;
  const deadline = performance.now() + kDeadlineMs;
  let frame = 0;
  let corrections = 0;
  let last = Number.NaN;
  let still = 0;
  const stop = () => {
    if (frame !== 0) cancelAnimationFrame(frame);
    frame = 0;
    for (const type of kTakeover) window.removeEventListener(type, stop, true);
  };
  const check = () => {
    frame = 0;
    if (performance.now() > deadline) return stop();
    const top = stage.scrollTop;
    still = top === last ? still + 1 : 0;
    last = top;
    if (still >= kRestFrames) {
      const at = offset();
      if (at === null || Math.abs(at - kJumpOffset) < 1 || corrections >= kCorrections) return stop();
      corrections += 1;
      still = 0;
      stage.scrollTo({ top: top + at - kJumpOffset, behavior: "auto" });
      // The stage cannot go farther (the document's end): it stays where it is.
      if (stage.scrollTop === top) return stop();
    }
    frame = requestAnimationFrame(check);
  };
  for (const type of kTakeover) window.addEventListener(type, stop, true);
  stage.scrollTo({ top: stage.scrollTop + first - kJumpOffset, behavior: smooth ? "smooth" : "auto" });
  frame = requestAnimationFrame(check);
  return stop;
}

/** What the person does that takes the stage from the jump. */
const kTakeover = ["wheel", "pointerdown", "keydown", "touchstart"] as const;
