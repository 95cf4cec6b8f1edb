// The shapes of the native side's answers and the one decoder that checks an
// answer against its shape. The shapes are generated from the command
// schema (client/generated/commandContract.ts); nothing here knows a record.
//
// Decoding checks in place and answers the value itself: the page receives
// the very object the native side sent, so nothing is copied or reordered.
// Members the shape does not list are let through (an older page never
// refuses a newer field) unless `strict` asks for them to be refused too,
// which the contract test does against the native side's answers.

export type PrimitiveShape = "string" | "number" | "integer" | "boolean" | "null" | "json" | "object";

export interface FieldShape {
  readonly shape: Shape;
  readonly optional?: boolean;
}

export type Shape =
  | PrimitiveShape
  | { readonly ref: string }
  | { readonly literal: string }
  | { readonly array: Shape }
  | { readonly map: Shape }
  | { readonly oneOf: readonly Shape[] }
  // `open`: members beyond `fields` are expected (records stored as text whose
  // older forms may carry more), so even a strict decoding lets them through.
  | { readonly fields: Readonly<Record<string, FieldShape>>; readonly open?: boolean };

/** The code of an answer that does not have its command's declared shape. */
export const kInvalidAnswerCode = "INVALID_COMMAND_ANSWER";

/**
 * An answer that does not have its command's shape. It has the command error
 * object's form (code and message); the message is empty, so every page shows
 * its own fallback text by its usual rule (commandErrorMessage). `command`,
 * `path` and `expected` say what was wrong, for the console.
 */
export class CommandAnswerError {
  readonly code = kInvalidAnswerCode;
  readonly message = "";
  constructor(
    readonly command: string,
    readonly path: string,
    readonly expected: string,
  ) {}

  toString(): string {
    return `${this.code}: the answer of ${this.command} at ${this.path || "(top)"} is not ${this.expected}`;
  }
}

interface Mismatch {
  readonly path: string;
  readonly expected: string;
}

// Where the decoder stands in the answer, kept as a chain of segments and
// written out only for a mismatch: a large answer (a document of thousands of
// blocks) is walked without building a path string for every value in it.
interface PathNode {
  readonly parent: Path;
  readonly key: string | number;
}
type Path = PathNode | null;

interface PathMismatch {
  readonly path: Path;
  readonly expected: string;
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function member(path: string, key: string): string {
  return /^[A-Za-z_$][\w$]*$/.test(key) ? (path ? `${path}.${key}` : key) : `${path}[${JSON.stringify(key)}]`;
}

function pathText(path: Path, root: string): string {
  if (path === null) return root;
  const parent = pathText(path.parent, root);
  return typeof path.key === "number" ? `${parent}[${path.key}]` : member(parent, path.key);
}

const fieldLists = new WeakMap<object, readonly (readonly [string, FieldShape])[]>();

/** A record shape's fields as a list, made once per shape. */
function fieldsOf(shape: { readonly fields: Readonly<Record<string, FieldShape>> }): readonly (readonly [string, FieldShape])[] {
  let fields = fieldLists.get(shape);
  if (!fields) {
    fields = Object.entries(shape.fields);
    fieldLists.set(shape, fields);
  }
  return fields;
}

function describe(shape: Shape): string {
  if (typeof shape === "string") {
    if (shape === "json") return "a value";
    if (shape === "null") return "null";
    return `${shape === "integer" || shape === "object" ? "an" : "a"} ${shape}`;
  }
  if ("ref" in shape) return shape.ref;
  if ("literal" in shape) return JSON.stringify(shape.literal);
  if ("array" in shape) return "an array";
  if ("map" in shape) return "an object";
  if ("oneOf" in shape) return shape.oneOf.map(describe).join(" or ");
  return "an object";
}

/** The first place where `value` differs from `shape`, or null when it has the shape. */
export function shapeMismatch(
  value: unknown,
  shape: Shape,
  shapes: Readonly<Record<string, Shape>>,
  strict: boolean,
  path = "",
): Mismatch | null {
  const found = mismatchAt(value, shape, shapes, strict, null, path);
  return found && { path: pathText(found.path, path), expected: found.expected };
}

// Made only for a mismatch; a value that has its shape allocates nothing here.
function wrong(path: Path, shape: Shape): PathMismatch {
  return { path, expected: describe(shape) };
}

function mismatchAt(
  value: unknown,
  shape: Shape,
  shapes: Readonly<Record<string, Shape>>,
  strict: boolean,
  path: Path,
  root: string,
): PathMismatch | null {
  if (typeof shape === "string") {
    switch (shape) {
      case "string":
        return typeof value === "string" ? null : wrong(path, shape);
      case "number":
        return typeof value === "number" && Number.isFinite(value) ? null : wrong(path, shape);
      case "integer":
        return typeof value === "number" && Number.isSafeInteger(value) ? null : wrong(path, shape);
      case "boolean":
        return typeof value === "boolean" ? null : wrong(path, shape);
      case "null":
        return value === null ? null : wrong(path, shape);
      case "json":
        return value === undefined ? wrong(path, shape) : null;
      case "object":
        return isPlainObject(value) ? null : wrong(path, shape);
    }
  }
  if ("ref" in shape) {
    const named = shapes[shape.ref];
    if (named === undefined) return { path, expected: `the undeclared ${shape.ref}` };
    const inner = mismatchAt(value, named, shapes, strict, path, root);
    return inner && inner.path === path && typeof named !== "string" && "fields" in named ? { path, expected: shape.ref } : inner;
  }
  if ("literal" in shape) return value === shape.literal ? null : wrong(path, shape);
  if ("array" in shape) {
    if (!Array.isArray(value)) return wrong(path, shape);
    for (let index = 0; index < value.length; index++) {
      const inner = mismatchAt(value[index], shape.array, shapes, strict, { parent: path, key: index }, root);
      if (inner) return inner;
    }
    return null;
  }
  if ("map" in shape) {
    if (!isPlainObject(value)) return wrong(path, shape);
    for (const key in value) {
      if (!Object.prototype.hasOwnProperty.call(value, key)) continue;
      const inner = mismatchAt(value[key], shape.map, shapes, strict, { parent: path, key }, root);
      if (inner) return inner;
    }
    return null;
  }
  if ("oneOf" in shape) {
    // The deepest mismatch among the options says most about what was meant.
    // Lengths are measured only once a second option has failed too: most
    // values match their second option.
    let best: PathMismatch | null = null;
    let bestLength = -1;
    for (const option of shape.oneOf) {
      const inner = mismatchAt(value, option, shapes, strict, path, root);
      if (!inner) return null;
      if (!best) {
        best = inner;
        continue;
      }
      if (bestLength < 0) bestLength = pathText(best.path, root).length;
      const length = pathText(inner.path, root).length;
      if (length > bestLength) {
        best = inner;
        bestLength = length;
      }
    }
    return best && best.path === path ? wrong(path, shape) : best;
  }
  if (!isPlainObject(value)) return wrong(path, shape);
  for (const [key, field] of fieldsOf(shape)) {
    // A member holding undefined (never on the wire, but a page-side answer may) counts as absent.
    const present = Object.prototype.hasOwnProperty.call(value, key) && value[key] !== undefined;
    if (!present) {
      if (field.optional) continue;
      return { path: { parent: path, key }, expected: `present (${describe(field.shape)})` };
    }
    const inner = mismatchAt(value[key], field.shape, shapes, strict, { parent: path, key }, root);
    if (inner) return inner;
  }
  if (strict && !shape.open) {
    for (const key of Object.keys(value)) {
      if (!Object.prototype.hasOwnProperty.call(shape.fields, key))
        return { path: { parent: path, key }, expected: "absent (not declared)" };
    }
  }
  return null;
}
