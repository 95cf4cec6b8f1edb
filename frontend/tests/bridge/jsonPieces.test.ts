import { describe, expect, it } from "vitest";
import { parseJsonPieces } from "../../bridge/jsonPieces";

/** The text cut at every position in `cuts` (ascending), as the pieces the shell would send. */
function cutAt(text: string, cuts: readonly number[]): string[] {
  const pieces: string[] = [];
  let from = 0;
  for (const cut of cuts) {
    pieces.push(text.slice(from, cut));
    from = cut;
  }
  pieces.push(text.slice(from));
  return pieces;
}

/** Every way of cutting `text` into pieces of `size` characters, shifted by each offset below it. */
function piecesOf(text: string, size: number): string[][] {
  const ways: string[][] = [];
  for (let offset = 0; offset < size; offset++) {
    const cuts: number[] = [];
    for (let at = offset || size; at < text.length; at += size) cuts.push(at);
    ways.push(cutAt(text, cuts));
  }
  return ways;
}

function parseThrows(pieces: readonly string[]): boolean {
  try {
    parseJsonPieces(pieces);
    return false;
  } catch (error) {
    expect(error).toBeInstanceOf(SyntaxError);
    return true;
  }
}

const kValid: readonly string[] = [
  `{"id":"d1","title":"标题 \\"引号\\" \\\\","revision":3,"blocks":[{"id":"b1","content":"a\\\\\\"b","n":-1.5e3},{"id":"b2","content":"","done":true,"x":null}],"tail":false}`,
  `[1,22,333,-4.5,6e7,true,false,null,"",[],{},[[]],{"a":{"b":[{"c":"\\u00e9\\ud83d\\ude00"}]}}]`,
  ` \n\t{ "a" : [ 1 , 2 ] , "b" : { } , "c" : "x\\\\" } \r\n`,
  `{"__proto__":{"polluted":1},"a":1,"a":2,"b":3,"__proto__":[2]}`,
  `"a whole string of \\\\\\\\ backslashes \\" and quotes"`,
  `12345`,
  `null`,
  `[]`,
  `{"deep":[[[[[[{"x":[1,[2,[3]]]}]]]]]]}`,
];

describe("parseJsonPieces", () => {
  it.each(kValid)("makes what JSON.parse makes of %s, however the text is cut", (text) => {
    const expected = JSON.parse(text) as unknown;
    for (const size of [1, 2, 3, 5, 7, 16]) {
      for (const pieces of piecesOf(text, size)) {
        const parsed = parseJsonPieces(pieces);
        expect(parsed).toEqual(expected);
        // The same members in the same order, "__proto__" among them as an own member.
        expect(JSON.stringify(parsed)).toBe(JSON.stringify(expected));
      }
    }
  });

  it("keeps __proto__ an own member and leaves the prototype alone", () => {
    const parsed = parseJsonPieces(['{"__pro', 'to__":{"polluted":1},', '"b":{"__proto__":[1]}}']) as Record<string, unknown>;
    expect(Object.getPrototypeOf(parsed)).toBe(Object.prototype);
    expect(Object.prototype.hasOwnProperty.call(parsed, "__proto__")).toBe(true);
    expect(({} as Record<string, unknown>).polluted).toBeUndefined();
    expect(Object.getPrototypeOf(parsed.b)).toBe(Object.prototype);
  });

  it.each([
    "",
    " ",
    "[1,]",
    "[,1]",
    "{,}",
    '{"a":1,}',
    '{"a" 1}',
    '{"a":1 "b":2}',
    "[1 2]",
    "[1,2",
    '{"a":[1}',
    '{"a":1]',
    "]",
    '{"a":1}x',
    "[1]]",
    "1 2",
    "tru",
    "-",
    '"unterminated',
    '"bad \\x escape"',
    '["tab\tinside"]',
    "{a:1}",
    "[01]",
    "[NaN]",
  ])("refuses %j as JSON.parse does, however the text is cut", (text) => {
    expect(() => JSON.parse(text) as unknown).toThrow(SyntaxError);
    for (const size of [1, 2, 3]) {
      for (const pieces of piecesOf(text, size)) expect(parseThrows(pieces)).toBe(true);
    }
    expect(parseThrows([text])).toBe(true);
  });

  it("agrees with JSON.parse on random documents cut at random places", () => {
    let seed = 7;
    const random = () => (seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x80000000;
    const kAlphabet = ["a", "é", "中", '"', "\\", "\n", "}", "]", ",", ":", " ", "😀"];
    const text = () => Array.from({ length: Math.floor(random() * 12) }, () => kAlphabet[Math.floor(random() * kAlphabet.length)]).join("");
    const value = (depth: number): unknown => {
      const kind = Math.floor(random() * (depth > 3 ? 4 : 6));
      if (kind === 0) return text();
      if (kind === 1) return Math.floor(random() * 2e6) / 100 - 1e4;
      if (kind === 2) return [true, false, null][Math.floor(random() * 3)];
      if (kind === 3) return random() < 0.5 ? {} : [];
      if (kind === 4) return Array.from({ length: Math.floor(random() * 5) }, () => value(depth + 1));
      const object: Record<string, unknown> = {};
      for (let i = Math.floor(random() * 5); i > 0; i--) object[text()] = value(depth + 1);
      return object;
    };
    for (let round = 0; round < 300; round++) {
      const source = JSON.stringify({ blocks: Array.from({ length: 8 }, () => value(0)) }, null, round % 2 ? 1 : undefined);
      const cuts = Array.from({ length: Math.floor(random() * 20) }, () => Math.floor(random() * source.length)).sort((a, b) => a - b);
      expect(JSON.stringify(parseJsonPieces(cutAt(source, cuts)))).toBe(JSON.stringify(JSON.parse(source)));
    }
  });

  it("reads a string longer than many pieces in one pass", () => {
    const long = "x\\\\".repeat(50_000);
    const source = `{"image":"${long}"}`;
    const pieces = piecesOf(source, 1000)[0]!;
    expect(pieces.length).toBeGreaterThan(100);
    expect((parseJsonPieces(pieces) as { image: string }).image).toBe(JSON.parse(`"${long}"`));
  });
});
