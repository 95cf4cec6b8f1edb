// Parses a JSON text that arrives in pieces without ever holding the whole text: a large answer
// (a whole imported document is fifteen times its Markdown) would otherwise live in the page three
// times at once, as its pieces, as their joined text and as the parsed value.
//
// The containers that a piece leaves open (the answer's object, its list of blocks) are built here
// member by member; every run of members complete within the text at hand goes through JSON.parse
// in one call, so the engine's own parser does the work and decides what is valid JSON. What is
// left over at the end of a piece is at most one string or literal cut in two, kept as the pieces it
// spans and scanned only in the new piece, so a long string costs one pass, not one per piece.
// The value is the one JSON.parse would make of the joined text (same members in the same order,
// "__proto__" an own member), and a text JSON.parse refuses throws a SyntaxError here too.

const enum Expect {
  Value,
  ValueOrClose,
  Key,
  KeyOrClose,
  Colon,
  CommaOrClose,
}

const enum Held {
  Nothing,
  Text,
  Literal,
}

const kQuote = 0x22;
const kBackslash = 0x5c;
const kComma = 0x2c;
const kColon = 0x3a;
const kOpenBrace = 0x7b;
const kCloseBrace = 0x7d;
const kOpenBracket = 0x5b;
const kCloseBracket = 0x5d;

interface Frame {
  readonly value: Record<string, unknown> | unknown[];
  readonly array: boolean;
  key: string;
  expect: Expect;
}

function isSpace(c: number): boolean {
  return c === 0x20 || c === 0x0a || c === 0x0d || c === 0x09;
}

/** A character that ends a number or a literal (anything else is left for JSON.parse to judge). */
function endsLiteral(c: number): boolean {
  return isSpace(c) || c === kComma || c === kCloseBracket || c === kCloseBrace || c === kColon || c === kQuote;
}

function skipSpace(text: string, at: number): number {
  while (at < text.length && isSpace(text.charCodeAt(at))) at++;
  return at;
}

/**
 * The length of the run of backslashes that ends just before `at`, going back no further than
 * `from`; one more when the run reaches `from` and the character there is already escaped.
 */
function backslashesBefore(text: string, at: number, from: number, escapedAtFrom: boolean): number {
  let start = at;
  while (start > from && text.charCodeAt(start - 1) === kBackslash) start--;
  return at - start + (start === from && escapedAtFrom ? 1 : 0);
}

/** The first quote at or after `from` that no backslash escapes, or -1. */
function closingQuote(text: string, from: number, escapedAtFrom: boolean): number {
  for (let at = from; ;) {
    const quote = text.indexOf('"', at);
    if (quote < 0) return -1;
    if (backslashesBefore(text, quote, from, escapedAtFrom) % 2 === 0) return quote;
    at = quote + 1;
  }
}

/** The end of the string whose opening quote is at `at`, or -1 when it goes on past the text. */
function stringEnd(text: string, at: number): number {
  const quote = closingQuote(text, at + 1, false);
  return quote < 0 ? -1 : quote + 1;
}

/** The end of the value that starts at `at`, or -1 when it goes on past the text. */
function valueEnd(text: string, at: number, final: boolean): number {
  const first = text.charCodeAt(at);
  if (first === kQuote) return stringEnd(text, at);
  if (first === kOpenBrace || first === kOpenBracket) {
    let depth = 0;
    for (let i = at; i < text.length;) {
      const c = text.charCodeAt(i);
      if (c === kQuote) {
        i = stringEnd(text, i);
        if (i < 0) return -1;
        continue;
      }
      if (c === kOpenBrace || c === kOpenBracket) depth++;
      else if ((c === kCloseBrace || c === kCloseBracket) && --depth === 0) return i + 1;
      i++;
    }
    return -1;
  }
  let end = at;
  while (end < text.length && !endsLiteral(text.charCodeAt(end))) end++;
  // A character that cannot start a value: JSON.parse says so.
  if (end === at) return at + 1;
  return end === text.length && !final ? -1 : end;
}

/**
 * The end of the longest run of complete members, separated by commas, that starts at `at`
 * (values of an array, or "key": value pairs of an object); `at` when the first is not complete.
 */
function memberRunEnd(text: string, at: number, keyed: boolean): number {
  let last = at;
  for (let i = at; ;) {
    if (keyed) {
      if (text.charCodeAt(i) !== kQuote) return last;
      i = stringEnd(text, i);
      if (i < 0) return last;
      i = skipSpace(text, i);
      if (text.charCodeAt(i) !== kColon) return last;
      i = skipSpace(text, i + 1);
      if (i >= text.length) return last;
    }
    i = valueEnd(text, i, false);
    if (i < 0) return last;
    last = i;
    i = skipSpace(text, i);
    if (text.charCodeAt(i) !== kComma) return last;
    i = skipSpace(text, i + 1);
    if (i >= text.length) return last;
  }
}

function syntaxError(what: string): SyntaxError {
  return new SyntaxError(`JSON Parse error: ${what}`);
}

function setMember(object: Record<string, unknown>, key: string, value: unknown): void {
  // JSON.parse makes "__proto__" an own member; an assignment would set the prototype.
  if (key === "__proto__") Object.defineProperty(object, key, { value, writable: true, enumerable: true, configurable: true });
  else object[key] = value;
}

export class JsonPieceParser {
  private readonly frames: Frame[] = [];
  private root: unknown = undefined;
  private complete = false;
  /** The pieces of a string or literal that the text so far leaves unfinished. */
  private held: string[] = [];
  private heldKind = Held.Nothing;
  /** Whether the held string ends in an escaping backslash. */
  private heldEscaped = false;

  /** Takes the next piece of the text. */
  push(piece: string): void {
    if (this.heldKind !== Held.Nothing) {
      this.held.push(piece);
      if (this.ends(piece)) this.consume(this.release(), false);
      return;
    }
    this.consume(piece, false);
  }

  /** The value of the whole text; throws a SyntaxError when the text is not one JSON value. */
  finish(): unknown {
    if (this.heldKind !== Held.Nothing) this.consume(this.release(), true);
    if (!this.complete) throw syntaxError("Unexpected EOF");
    return this.root;
  }

  /** Whether `piece` ends the held string or literal; else notes how it leaves the string. */
  private ends(piece: string): boolean {
    if (this.heldKind === Held.Literal) {
      for (let i = 0; i < piece.length; i++) if (endsLiteral(piece.charCodeAt(i))) return true;
      return false;
    }
    if (closingQuote(piece, 0, this.heldEscaped) >= 0) return true;
    this.heldEscaped = backslashesBefore(piece, piece.length, 0, this.heldEscaped) % 2 === 1;
    return false;
  }

  /** The held text, whole, let go of here. */
  private release(): string {
    const text = this.held.join("");
    this.held = [];
    this.heldKind = Held.Nothing;
    return text;
  }

  private hold(text: string, at: number, kind: Held): void {
    const rest = text.slice(at);
    this.held = [rest];
    this.heldKind = kind;
    this.heldEscaped = kind === Held.Text && backslashesBefore(rest, rest.length, 1, false) % 2 === 1;
  }

  private attach(value: unknown): void {
    const frame = this.frames[this.frames.length - 1];
    if (!frame) {
      this.root = value;
      this.complete = true;
      return;
    }
    if (frame.array) (frame.value as unknown[]).push(value);
    else setMember(frame.value as Record<string, unknown>, frame.key, value);
    frame.expect = Expect.CommaOrClose;
  }

  /** Adds the members of `text` from `at` to `end` (a run memberRunEnd found) to `frame`. */
  private addRun(frame: Frame, text: string, at: number, end: number): void {
    if (frame.array) {
      const values = JSON.parse("[" + text.slice(at, end) + "]") as unknown[];
      const target = frame.value as unknown[];
      for (const value of values) target.push(value);
    } else {
      const members = JSON.parse("{" + text.slice(at, end) + "}") as Record<string, unknown>;
      const target = frame.value as Record<string, unknown>;
      for (const key of Object.keys(members)) setMember(target, key, members[key]);
    }
    frame.expect = Expect.CommaOrClose;
  }

  private close(frame: Frame, c: number): void {
    if (c !== (frame.array ? kCloseBracket : kCloseBrace)) throw syntaxError(`Unexpected character '${String.fromCharCode(c)}'`);
    this.frames.pop();
    this.attach(frame.value);
  }

  /** Takes the value that starts at `at`: the index after what was taken (the end when it is held). */
  private takeValue(text: string, at: number, final: boolean): number {
    const end = valueEnd(text, at, final);
    if (end >= 0) {
      this.attach(JSON.parse(text.slice(at, end)));
      return end;
    }
    const c = text.charCodeAt(at);
    if (c === kOpenBrace || c === kOpenBracket) {
      const array = c === kOpenBracket;
      this.frames.push({ value: array ? [] : {}, array, key: "", expect: array ? Expect.ValueOrClose : Expect.KeyOrClose });
      return at + 1;
    }
    if (final) throw syntaxError("Unexpected EOF");
    this.hold(text, at, c === kQuote ? Held.Text : Held.Literal);
    return text.length;
  }

  private consume(text: string, final: boolean): void {
    for (let at = skipSpace(text, 0); at < text.length; at = skipSpace(text, at)) {
      if (this.complete) throw syntaxError("Unexpected content at end of input");
      const frame = this.frames[this.frames.length - 1];
      if (!frame) {
        at = this.takeValue(text, at, final);
        continue;
      }
      const c = text.charCodeAt(at);
      if (frame.expect === Expect.CommaOrClose) {
        if (c === kComma) frame.expect = frame.array ? Expect.Value : Expect.Key;
        else this.close(frame, c);
        at++;
        continue;
      }
      if (frame.expect === Expect.Colon) {
        if (c !== kColon) throw syntaxError("Expected ':'");
        frame.expect = Expect.Value;
        at++;
        continue;
      }
      if ((frame.expect === Expect.ValueOrClose && c === kCloseBracket) || (frame.expect === Expect.KeyOrClose && c === kCloseBrace)) {
        this.close(frame, c);
        at++;
        continue;
      }
      const keyed = frame.expect === Expect.Key || frame.expect === Expect.KeyOrClose;
      if (keyed || frame.array) {
        const run = memberRunEnd(text, at, keyed);
        if (run > at) {
          this.addRun(frame, text, at, run);
          at = run;
          continue;
        }
      }
      if (!keyed) {
        at = this.takeValue(text, at, final);
        continue;
      }
      if (c !== kQuote) throw syntaxError("Expected a property name");
      const end = stringEnd(text, at);
      if (end < 0) {
        this.hold(text, at, Held.Text);
        return;
      }
      frame.key = JSON.parse(text.slice(at, end)) as string;
      frame.expect = Expect.Colon;
      at = end;
    }
  }
}

/** Parses the pieces in order as one JSON text. */
export function parseJsonPieces(pieces: Iterable<string>): unknown {
  const parser = new JsonPieceParser();
  for (const piece of pieces) parser.push(piece);
  return parser.finish();
}
