import { describe, expect, it } from "vitest";
import { referenceLink } from "../../editor/markdown";
import {
  insertReference,
  referenceCandidates,
  referenceStatusText,
  referenceTrigger,
  type ReferenceCandidate,
} from "../../editor/references";

describe("reference triggers", () => {
  it.each([
    { text: "see [[Plan", trigger: { trigger: "wiki", start: 4, query: "Plan" } },
    { text: "[[", trigger: { trigger: "wiki", start: 0, query: "" } },
    { text: "see [[a]] b", trigger: null },
    { text: "@报告", trigger: { trigger: "mention", start: 0, query: "报告" } },
    { text: "问（@数据", trigger: null },
    { text: "问，@数据", trigger: { trigger: "mention", start: 2, query: "数据" } },
    { text: "(@x", trigger: { trigger: "mention", start: 1, query: "x" } },
    { text: "mail a@b", trigger: null },
    { text: "@a (b)", trigger: null },
    { text: `[[${"x".repeat(81)}`, trigger: null },
    { text: "@a [[b", trigger: { trigger: "wiki", start: 3, query: "b" } },
    { text: "[[a @b", trigger: { trigger: "mention", start: 4, query: "b" } },
  ])("$text", ({ text, trigger }) => {
    expect(referenceTrigger(text, text.length)).toEqual(trigger);
  });

  it("only looks before the caret", () => {
    expect(referenceTrigger("[[ab cd", 4)).toEqual({ trigger: "wiki", start: 0, query: "ab" });
  });
});

describe("reference candidates", () => {
  const targets: ReferenceCandidate[] = [
    { kind: "document", id: "d1", label: "周报", status: "active", subtitle: "文档" },
    { kind: "document", id: "d2", label: "年度周报汇总", status: "archived", subtitle: "已归档文档" },
    { kind: "source", id: "s1", label: "周报.pdf", status: "ready", subtitle: "PDF · 工作区资料" },
    { kind: "source", id: "s2", label: "data.csv", status: "failed", subtitle: "CSV · 工作区资料" },
    { kind: "document", id: "d3", label: "Alpha plan", status: "deleted", subtitle: "废纸篓文档" },
  ];

  it.each([
    {
      name: "a mention puts sources first, then labels starting with the query",
      trigger: "mention",
      query: "周报",
      ids: ["s1", "d1", "d2"],
    },
    { name: "a wiki link lists documents only", trigger: "wiki", query: "周报", ids: ["d1", "d2"] },
    { name: "the subtitle matches too", trigger: "mention", query: "csv", ids: ["s2"] },
    { name: "case does not matter", trigger: "wiki", query: " ALPHA ", ids: ["d3"] },
  ] as const)("$name", ({ trigger, query, ids }) => {
    const result = referenceCandidates(targets, { trigger, start: 0, query });
    expect(result.shown.map((target) => target.id)).toEqual(ids);
    expect(result.hidden).toBe(0);
  });

  it("shows at most 24 and counts the rest", () => {
    const many = Array.from({ length: 30 }, (_, i) => ({
      kind: "document" as const,
      id: `d${i}`,
      label: `doc ${i}`,
      status: "active",
      subtitle: "文档",
    }));
    const result = referenceCandidates(many, { trigger: "wiki", start: 0, query: "doc" });
    expect(result.shown).toHaveLength(24);
    expect(result.hidden).toBe(6);
  });

  it.each([
    ["active", "可用"],
    ["ready", "可用"],
    ["archived", "已归档"],
    ["deleted", "在废纸篓"],
    ["pending", "等待解析"],
    ["failed", "解析失败"],
    ["stale", "已过期"],
    ["missing", "目标缺失"],
  ])("status %s reads %s", (status, text) => {
    expect(referenceStatusText(status)).toBe(text);
  });

  it("replaces the trigger by the link and puts the caret after it", () => {
    const text = "see [[周 now";
    const trigger = referenceTrigger(text, 7)!;
    const link = referenceLink("document", "d1", "周报");
    expect(link.ok && insertReference(text, trigger, 7, link.markdown)).toEqual({ source: "see [周报](orvo-doc:d1) now", caret: 21 });
  });
});
