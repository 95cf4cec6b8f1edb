// @vitest-environment jsdom
// Selected reads of a store: a component renders again only when what it
// selected changes, and the equality decides what "changes" means.

import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { shallowEqual, useStoreSelector } from "../../shared/storeSelector";
import { VersionedStore } from "../../shared/versionedStore";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

class ListStore extends VersionedStore {
  items: string[] = ["a"];
  other = 0;
}

const selectCount = (store: ListStore) => store.items.length;
const selectItems = (store: ListStore) => [...store.items];

describe("shallowEqual", () => {
  it.each([
    ["the same value", 1, 1, true],
    ["NaN and NaN", Number.NaN, Number.NaN, true],
    ["arrays of the same items", ["a", "b"], ["a", "b"], true],
    ["arrays of other items", ["a", "b"], ["a", "c"], false],
    ["arrays of other lengths", ["a"], ["a", "a"], false],
    ["objects of the same members", { a: 1, b: "x" }, { b: "x", a: 1 }, true],
    ["objects with another member", { a: 1 }, { a: 1, b: undefined }, false],
    ["objects with an array member of the same items", { list: [1, 2] }, { list: [1, 2] }, true],
    ["objects whose nested objects differ in identity", { o: { a: 1 } }, { o: { a: 1 } }, false],
    ["an array and an object", [], {}, false],
    ["sets of the same items", new Set([1]), new Set([1]), false],
    ["null and an object", null, {}, false],
  ])("%s", (_name, a, b, same) => {
    expect(shallowEqual(a, b)).toBe(same);
  });
});

describe("useStoreSelector", () => {
  let container: HTMLDivElement;
  let root: Root;
  beforeEach(() => {
    container = document.createElement("div");
    document.body.append(container);
    root = createRoot(container);
  });
  afterEach(() => {
    act(() => root.unmount());
    container.remove();
  });

  function mount<T>(store: ListStore, selector: (store: ListStore) => T, equal?: (a: T, b: T) => boolean) {
    const renders: T[] = [];
    function Reader() {
      const value = useStoreSelector(store, selector, equal);
      renders.push(value);
      return <span>{JSON.stringify(value)}</span>;
    }
    act(() => root.render(<Reader />));
    return renders;
  }

  const change = (store: ListStore, write: (store: ListStore) => void) =>
    act(() => {
      write(store);
      store.changed();
    });

  it("renders again only when the selected value changes", () => {
    const store = new ListStore();
    const renders = mount(store, selectCount);
    change(store, (s) => (s.other += 1));
    change(store, (s) => (s.items[0] = "b"));
    expect(renders).toEqual([1]);
    change(store, (s) => s.items.push("c"));
    expect(renders).toEqual([1, 2]);
    expect(container.textContent).toBe("2");
  });

  it("keeps an equal reading, so a copied list in place of the store's renders only on another item", () => {
    const store = new ListStore();
    const renders = mount(store, selectItems, shallowEqual);
    change(store, (s) => (s.other += 1));
    expect(renders).toHaveLength(1);
    change(store, (s) => (s.items[0] = "b"));
    expect(renders).toEqual([["a"], ["b"]]);
    expect(container.textContent).toBe('["b"]');
  });

  it("without an equality a new copy on every change renders every time", () => {
    const store = new ListStore();
    const renders = mount(store, selectItems);
    change(store, (s) => (s.other += 1));
    expect(renders).toHaveLength(2);
  });

  it("follows another store given to it", () => {
    const first = new ListStore();
    const second = new ListStore();
    second.items = ["x", "y", "z"];
    const renders: number[] = [];
    function Reader(props: { readonly store: ListStore }) {
      renders.push(useStoreSelector(props.store, selectCount));
      return null;
    }
    act(() => root.render(<Reader store={first} />));
    act(() => root.render(<Reader store={second} />));
    change(first, (s) => s.items.push("b"));
    expect(renders).toEqual([1, 3]);
    change(second, (s) => s.items.pop());
    expect(renders).toEqual([1, 3, 2]);
  });
});
