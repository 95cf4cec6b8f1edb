import { afterEach, describe, expect, it } from "vitest";
import { currentWindowLabel } from "../../client/transport";
import { appearanceTargetFor, isMainWindow, pageFor, readWindowAddress, rootClassFor, samplesPerformance } from "../../boot/windowKind";

describe("window kinds", () => {
  const cases = [
    { search: "", main: true, target: "application", rootClass: null, page: { page: "workspace" }, label: "main", sampling: true },
    {
      search: "?window=quick-capture",
      main: false,
      target: "application",
      rootClass: "quick-capture-window",
      page: { page: "quick-capture" },
      label: "quick-capture",
      sampling: true,
    },
    {
      search: "?window=document-export&operationId=op-7",
      main: false,
      target: "document-export",
      rootClass: "document-export-window",
      page: { page: "document-export", operationId: "op-7" },
      label: "document-export-op-7",
      sampling: false,
    },
    {
      search: "?window=document-export",
      main: false,
      target: "document-export",
      rootClass: "document-export-window",
      page: { page: "workspace" },
      label: "document-export-",
      sampling: false,
    },
    {
      search: "?operationId=op-7",
      main: true,
      target: "application",
      rootClass: null,
      page: { page: "workspace" },
      label: "main",
      sampling: true,
    },
  ] as const;

  it.each(cases)("$search", (c) => {
    const address = readWindowAddress(c.search);
    expect(isMainWindow(address)).toBe(c.main);
    expect(appearanceTargetFor(address)).toBe(c.target);
    expect(rootClassFor(address)).toBe(c.rootClass);
    expect(pageFor(address)).toEqual(c.page);
    expect(samplesPerformance(address)).toBe(c.sampling);
    expect(currentWindowLabel(c.search)).toBe(c.label);
  });
});

describe("current window label", () => {
  afterEach(() => {
    delete (globalThis as { window?: unknown }).window;
  });

  it("prefers the label the bridge reports", () => {
    (globalThis as { window?: unknown }).window = { __orvoIpc: { label: "quick-capture" } };
    expect(currentWindowLabel("")).toBe("quick-capture");
  });
});
