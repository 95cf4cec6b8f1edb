// The format toggle against Debian's cmark (the CommonMark reference
// implementation): seeded texts of CJK, kana and Latin words, spaces,
// punctuation, bracket pairs (nested too), code spans and autolinks, each with
// a selection (one piece, a piece with its neighbours, or any range, which
// may clip into a code span or an autolink), made strong or emphasised and
// then toggled again. cmark's reading of each result must hold:
// - the same text as before, and the mark over no character outside the
//   selection (grown over the code spans and autolinks it reaches into);
// - the mark over every selected letter outside a code span or autolink
//   (punctuation and spaces may go without where no delimiter can stand);
// - every code span and autolink whole: the same spans and links as before,
//   each with the mark over all of its text or none of it;
// - a bracket pair that opens and closes the selection with the mark over
//   both brackets or neither, as between letters;
// - after the second toggle, no mark at all.
// A failing case is shrunk (pieces dropped, the selection narrowed) and
// printed with its seed. CTest runs the seeds below; a longer run by hand:
//   ORVO_FORMAT_SEEDS=1-500 npx vitest run tests/editor/markdown/formatCmark.test.ts
// CTest sets ORVO_REQUIRE_CMARK=1: there a missing cmark is a failure.

import { spawnSync } from "node:child_process";
import { describe, expect, it } from "vitest";
import { toggleFormat } from "../../../editor/markdown";

const cmark = process.env.ORVO_CMARK ?? "cmark";
const cmarkAvailable = spawnSync(cmark, ["--version"], { encoding: "utf8" }).status === 0;
const cmarkRequired = process.env.ORVO_REQUIRE_CMARK === "1";

/** "1-500" or "3,7,9": the seeds to run; the CI seeds by default. */
function seedsOf(spec: string | undefined): number[] {
  if (spec === undefined || spec.trim() === "") return [20261611, 20261612, 20261613];
  return spec.split(",").flatMap((part) => {
    const [from, to] = part.split("-").map((value) => Number(value.trim()));
    if (from === undefined || !Number.isInteger(from)) throw new Error(`ORVO_FORMAT_SEEDS: ${spec}`);
    const last = to ?? from;
    return Array.from({ length: last - from + 1 }, (_, i) => from + i);
  });
}

const kSeeds = seedsOf(process.env.ORVO_FORMAT_SEEDS);
const kCasesPerSeed = 150;

/** A seeded generator (mulberry32). */
function seeded(seed: number): () => number {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

type PieceKind = "word" | "space" | "punctuation" | "open" | "close" | "code" | "autolink";

interface TextPiece {
  readonly kind: PieceKind;
  readonly text: string;
  /** The brackets of one pair share it. */
  readonly pair?: number;
}

interface Case {
  readonly pieces: readonly TextPiece[];
  readonly start: number;
  readonly end: number;
  readonly mark: "strong" | "emphasis";
}

const kWords = ["三体", "是", "一部", "小说", "即可", "读", "はい", "答え", "see", "ab", "make", "20"];
const kPunctuation = ["：", "，", "。", "、", "!", "."];
const kPairs = ["《》", "「」", "『』", "【】", "（）", "()", "“”", '""', "‘’", "〈〉"];
const kCode = ["`make`", "`a b`", "``x`y``", "`运行`"];
const kAutolinks = ["<https://e.org>", "<a@b.cn>"];

function generate(random: () => number): Case {
  const pick = <T>(list: readonly T[]): T => list[Math.floor(random() * list.length)]!;
  let pairs = 0;
  // One piece, or a bracket pair around one (nested once at most).
  const piece = (depth: number): TextPiece[] => {
    const roll = random();
    if (roll < 0.3) return [{ kind: "word", text: pick(kWords) }];
    if (roll < 0.4) return [{ kind: "space", text: " " }];
    if (roll < 0.5) return [{ kind: "punctuation", text: pick(kPunctuation) }];
    if (roll < 0.75) {
      const brackets = pick(kPairs);
      const pair = (pairs += 1);
      const inner = depth < 1 && random() < 0.35 ? piece(depth + 1) : [{ kind: "word" as const, text: pick(kWords) }];
      return [
        { kind: "open", text: brackets[0]!, pair },
        ...inner.filter((p) => p.kind !== "space"),
        { kind: "close", text: brackets[1]!, pair },
      ];
    }
    if (roll < 0.9) return [{ kind: "code", text: pick(kCode) }];
    return [{ kind: "autolink", text: pick(kAutolinks) }];
  };
  // A paragraph's edge spaces read as nothing and two code spans side by side as other spans:
  // neither is generated.
  const groups: TextPiece[][] = [];
  for (let count = 1 + Math.floor(random() * 4); groups.length < count;) {
    const next = piece(0);
    const last = groups.at(-1)?.at(-1);
    if (next[0]!.kind === "space" && (last === undefined || last.kind === "space" || groups.length === count - 1)) continue;
    groups.push(next);
  }
  const pieces: TextPiece[] = [];
  for (const p of groups.flat()) {
    if (p.kind === "code" && pieces.at(-1)?.kind === "code") pieces.push({ kind: "word", text: "读" });
    pieces.push(p);
  }
  const text = pieces.map((p) => p.text).join("");
  const offsets = pieceOffsets(pieces);
  const mark = random() < 0.7 ? "strong" : "emphasis";
  const choice = random();
  let start: number;
  let end: number;
  if (choice < 0.45) {
    // One group whole (a pair with what it holds, a code span, an autolink, a word).
    const index = Math.floor(random() * pieces.length);
    const pair = pieces[index]!.pair;
    start = offsets[pair === undefined ? index : pieces.findIndex((p) => p.pair === pair)]!;
    end = offsets[(pair === undefined ? index : pieces.length - 1 - [...pieces].reverse().findIndex((p) => p.pair === pair)) + 1]!;
  } else if (choice < 0.65) {
    // A piece with what stands beside it.
    const index = Math.floor(random() * pieces.length);
    start = offsets[Math.max(0, index - Math.floor(random() * 2))]!;
    end = offsets[Math.min(pieces.length, index + 1 + Math.floor(random() * 2))]!;
  } else {
    start = Math.floor(random() * text.length);
    end = start + 1 + Math.floor(random() * (text.length - start));
  }
  return { pieces, start, end, mark };
}

function pieceOffsets(pieces: readonly TextPiece[]): number[] {
  const offsets = [0];
  for (const p of pieces) offsets.push(offsets.at(-1)! + p.text.length);
  return offsets;
}

/** One character as cmark reads it, with the marks over it. */
interface ReadCharacter {
  readonly ch: string;
  readonly marks: ReadonlySet<string>;
}

function decodeXml(text: string): string {
  return text.replace(/&(lt|gt|quot|apos|amp);/gu, (_, name: string) => ({ lt: "<", gt: ">", quot: '"', apos: "'", amp: "&" })[name] ?? "");
}

/** cmark's readings of many one-line texts, each read as one paragraph's inline content. */
function cmarkReadings(texts: readonly string[]): ReadCharacter[][] {
  const input = texts.map((text) => `x\n    ${text}\n`).join("\n");
  const run = spawnSync(cmark, ["--to", "xml"], { input, encoding: "utf8", maxBuffer: 1 << 28 });
  if (run.status !== 0) throw new Error(`cmark failed: ${run.stderr}`);
  const paragraphs = run.stdout.split("<paragraph>").slice(1);
  if (paragraphs.length !== texts.length) throw new Error(`cmark read ${paragraphs.length} paragraphs of ${texts.length}`);
  return paragraphs.map((xml) => {
    const out: ReadCharacter[] = [];
    const open: string[] = [];
    const token = /<(\/?)([a-z_]+)((?: [a-z:_]+="[^"]*")*) ?(\/?)>|([^<]+)/gu;
    for (const match of xml.split("</paragraph>")[0]!.matchAll(token)) {
      const [, closing, name, attributes, empty, text] = match;
      if (text !== undefined) {
        const leaf = open.at(-1);
        if (leaf === "text" || leaf === "code" || leaf === "html_inline") {
          const marks = new Set(open.filter((n) => n !== "text"));
          for (const ch of decodeXml(text)) out.push({ ch, marks });
        }
      } else if (name === "softbreak" || name === "linebreak") {
        out.push({ ch: " ", marks: new Set(open) });
      } else if (closing === "/") {
        open.pop();
      } else if (empty !== "/") {
        const destination = name === "link" ? / destination="([^"]*)"/u.exec(attributes ?? "")?.[1] : undefined;
        open.push(destination === undefined ? (name ?? "") : `link:${decodeXml(destination)}`);
      }
    }
    // The line "x" and the break after it.
    return out.slice(2);
  });
}

interface Outcome {
  readonly applied: string;
  readonly removed: string;
}

function run(c: Case): Outcome {
  const source = c.pieces.map((p) => p.text).join("");
  const applied = toggleFormat(source, { start: c.start, end: c.end }, c.mark);
  const removed = toggleFormat(applied.source, applied.selection, c.mark);
  return { applied: applied.source, removed: removed.source };
}

const isLetter = (ch: string) => /[\p{L}\p{N}]/u.test(ch);
const textOf = (read: readonly ReadCharacter[]) => read.map((r) => r.ch).join("");

/**
 * What is wrong with a case's outcome as cmark reads it, or null. `readings` are cmark's readings of
 * the source, the applied and the removed text.
 */
function problemOf(c: Case, readings: readonly [ReadCharacter[], ReadCharacter[], ReadCharacter[]]): string | null {
  const [original, applied, removed] = readings;
  const name = c.mark === "strong" ? "strong" : "emph";
  if (textOf(applied) !== textOf(original)) return `reads "${textOf(applied)}" instead of "${textOf(original)}"`;
  if (textOf(removed) !== textOf(original)) return `toggled again reads "${textOf(removed)}"`;
  if (original.some((r) => r.marks.size > 0 && [...r.marks].some((m) => m === "strong" || m === "emph"))) return "the source holds a mark";
  // Where each read character stands in the source, from the pieces (no escapes, no references).
  const offsets = pieceOffsets(c.pieces);
  const places: Array<{ at: number; piece: number }> = [];
  c.pieces.forEach((p, index) => {
    const at = offsets[index]!;
    if (p.kind === "code") {
      const fence = /^`+ ?/u.exec(p.text)![0].length;
      const content = p.text.slice(fence, p.text.length - fence);
      for (let i = 0; i < content.length; i += 1) places.push({ at: at + fence + i, piece: index });
    } else if (p.kind === "autolink") {
      for (let i = 1; i < p.text.length - 1; i += 1) places.push({ at: at + i, piece: index });
    } else {
      for (let i = 0; i < p.text.length; i += 1) places.push({ at: at + i, piece: index });
    }
  });
  if (places.length !== original.length) return `the pieces read ${places.length} characters, cmark ${original.length}`;
  // The selection grown over the code spans and autolinks it reaches into.
  let start = c.start;
  let end = c.end;
  c.pieces.forEach((p, index) => {
    const from = offsets[index]!;
    const to = offsets[index + 1]!;
    if ((p.kind === "code" || p.kind === "autolink") && from < c.end && to > c.start) {
      start = Math.min(start, from);
      end = Math.max(end, to);
    }
  });
  const atomic = (index: number) => c.pieces[places[index]!.piece]!.kind === "code" || c.pieces[places[index]!.piece]!.kind === "autolink";
  for (let i = 0; i < applied.length; i += 1) {
    const marked = applied[i]!.marks.has(name);
    const selected = places[i]!.at >= start && places[i]!.at < end;
    const others = (marks: ReadonlySet<string>) =>
      [...marks]
        .filter((m) => m !== name)
        .sort()
        .join("|");
    if (others(applied[i]!.marks) !== others(original[i]!.marks)) return `another mark changed at "${applied[i]!.ch}" (${i})`;
    if (marked && !selected) return `"${applied[i]!.ch}" (${i}) takes the mark outside the selection`;
    if (!marked && selected && isLetter(applied[i]!.ch) && !atomic(i))
      return `the selected letter "${applied[i]!.ch}" (${i}) lacks the mark`;
    if (removed[i]!.marks.has(name)) return `"${removed[i]!.ch}" (${i}) keeps the mark after the second toggle`;
  }
  // Atoms whole.
  for (let index = 0; index < c.pieces.length; index += 1) {
    const own = places.flatMap((place, i) => (place.piece === index ? [i] : []));
    if (!["code", "autolink"].includes(c.pieces[index]!.kind) || own.length === 0) continue;
    const states = new Set(own.map((i) => applied[i]!.marks.has(name)));
    if (states.size > 1) return `the ${c.pieces[index]!.kind} "${c.pieces[index]!.text}" is split by the mark`;
  }
  // A pair around the selection: both brackets alike.
  const selectedPlaces = places.map((place, i) => ({ ...place, i })).filter((place) => place.at >= start && place.at < end);
  const core = selectedPlaces.filter((place) => applied[place.i]!.ch.trim() !== "");
  const first = core[0];
  const last = core.at(-1);
  const opener = first === undefined ? undefined : c.pieces[first.piece];
  const closer = last === undefined ? undefined : c.pieces[last.piece];
  if (first && last && opener?.kind === "open" && closer?.kind === "close" && opener.pair === closer.pair) {
    if (applied[first.i]!.marks.has(name) !== applied[last.i]!.marks.has(name)) {
      return `the pair "${opener.text}${closer.text}" has the mark over one bracket only`;
    }
  }
  return null;
}

function describeCase(c: Case, outcome: Outcome): string {
  const source = c.pieces.map((p) => p.text).join("");
  const shown = `${source.slice(0, c.start)}⟦${source.slice(c.start, c.end)}⟧${source.slice(c.end)}`;
  return `${c.mark} over ${JSON.stringify(shown)} → ${JSON.stringify(outcome.applied)} → ${JSON.stringify(outcome.removed)}`;
}

function check(c: Case): string | null {
  const outcome = run(c);
  const readings = cmarkReadings([c.pieces.map((p) => p.text).join(""), outcome.applied, outcome.removed]);
  return problemOf(c, [readings[0]!, readings[1]!, readings[2]!]);
}

/** The smallest case that still fails: pieces outside the selection dropped, the selection narrowed. */
function shrink(c: Case): Case {
  let current = c;
  for (let progress = true; progress;) {
    progress = false;
    const offsets = pieceOffsets(current.pieces);
    const candidates: Case[] = [];
    current.pieces.forEach((p, index) => {
      const from = offsets[index]!;
      const to = offsets[index + 1]!;
      if (to <= current.start) {
        candidates.push({
          ...current,
          pieces: current.pieces.filter((_, i) => i !== index),
          start: current.start - p.text.length,
          end: current.end - p.text.length,
        });
      } else if (from >= current.end) {
        candidates.push({ ...current, pieces: current.pieces.filter((_, i) => i !== index) });
      }
    });
    if (current.end - current.start > 1) {
      candidates.push({ ...current, start: current.start + 1 }, { ...current, end: current.end - 1 });
    }
    for (const candidate of candidates) {
      if (check(candidate) !== null) {
        current = candidate;
        progress = true;
        break;
      }
    }
  }
  return current;
}

describe.skipIf(!cmarkAvailable && !cmarkRequired)("the format toggle read by cmark", () => {
  it("finds cmark", () => {
    expect(cmarkAvailable, `cmark (${cmark}) must be installed: scripts/debian-packages.txt lists it`).toBe(true);
  });

  it.each(kSeeds)("seed %i", (seed) => {
    const random = seeded(seed);
    const cases = Array.from({ length: kCasesPerSeed }, () => generate(random));
    const outcomes = cases.map(run);
    const readings = cmarkReadings(
      cases.flatMap((c, i) => [c.pieces.map((p) => p.text).join(""), outcomes[i]!.applied, outcomes[i]!.removed]),
    );
    const failures: string[] = [];
    cases.forEach((c, i) => {
      const problem = problemOf(c, [readings[3 * i]!, readings[3 * i + 1]!, readings[3 * i + 2]!]);
      if (problem === null || failures.length >= 3) return;
      const smallest = shrink(c);
      failures.push(
        `seed ${seed}, case ${i}: ${describeCase(c, outcomes[i]!)}: ${problem}; smallest: ${describeCase(smallest, run(smallest))}: ${check(smallest)}`,
      );
    });
    expect(failures).toEqual([]);
  });
});

if (!cmarkAvailable && !cmarkRequired) {
  console.warn(`cmark (${cmark}) is not installed: the format toggle's comparison with cmark is skipped`);
}
