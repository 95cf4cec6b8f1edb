/**
 * Reading a part of a store in a component: the component renders again only
 * when the selected value changes, not on every change of the store.
 */

import { useMemo, useSyncExternalStore } from "react";
import type { VersionedStore } from "./versionedStore";

/**
 * Whether two selected values are the same: arrays item by item, plain
 * objects key by key (an array member again item by item), anything else by
 * `Object.is`. The stores change some lists in place, so a selector copies
 * such a list and this compares the copies' items.
 */
export function shallowEqual(a: unknown, b: unknown): boolean {
  if (Object.is(a, b)) return true;
  if (Array.isArray(a) && Array.isArray(b)) return sameItems(a, b);
  if (!isPlainObject(a) || !isPlainObject(b)) return false;
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((key) => {
    if (!Object.hasOwn(b, key)) return false;
    const left = a[key];
    const right = b[key];
    return Object.is(left, right) || (Array.isArray(left) && Array.isArray(right) && sameItems(left, right));
  });
}

function sameItems(a: readonly unknown[], b: readonly unknown[]): boolean {
  return a.length === b.length && a.every((item, index) => Object.is(item, b[index]));
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  if (typeof value !== "object" || value === null) return false;
  const prototype: unknown = Object.getPrototypeOf(value);
  return prototype === Object.prototype || prototype === null;
}

/**
 * A reader of `selector` over `store` for `useSyncExternalStore`: it reads
 * again only when the store's version moved, and answers the previous value
 * while `equal` finds the new reading the same.
 */
export function selectedReader<S extends VersionedStore, T>(
  store: S,
  selector: (store: S) => T,
  equal: (a: T, b: T) => boolean = Object.is,
): () => T {
  let read: { version: number; value: T } | null = null;
  return () => {
    if (read !== null && read.version === store.version) return read.value;
    const next = selector(store);
    read = { version: store.version, value: read !== null && equal(read.value, next) ? read.value : next };
    return read.value;
  };
}

/**
 * The value `selector` reads from `store`, kept while `equal` finds each new
 * reading the same as the last, so that the component renders again only when
 * it differs. Give a selector defined outside the component (or memoised): a
 * new one reads again.
 */
export function useStoreSelector<S extends VersionedStore, T>(
  store: S,
  selector: (store: S) => T,
  equal: (a: T, b: T) => boolean = Object.is,
): T {
  const getSnapshot = useMemo(() => selectedReader(store, selector, equal), [store, selector, equal]);
  return useSyncExternalStore(store.subscribe, getSnapshot);
}
