// Small building blocks of the answer checks: every reply of the account,
// gateway-overview, own-key and companion-import commands is checked against
// its exact shape before any page sees it.

export type JsonObject = Record<string, unknown>;

export function isPlainObject(value: unknown): value is JsonObject {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

export function hasKey(object: JsonObject, key: string): boolean {
  return Object.prototype.hasOwnProperty.call(object, key);
}

export function isSafeCount(value: unknown): value is number {
  return typeof value === "number" && Number.isSafeInteger(value) && value >= 0;
}

export function isPositiveCount(value: unknown): value is number {
  return isSafeCount(value) && value >= 1;
}

/** Number of characters (code points) of a text. */
export function codePointLength(text: string): number {
  return Array.from(text).length;
}
