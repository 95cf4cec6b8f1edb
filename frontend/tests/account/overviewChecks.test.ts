// The gateway overview checks, level by level: an extra or a missing key in
// every object, and the rules a reply must keep before the usage card or the
// agent may read it.

import { describe, expect, it } from "vitest";
import { checkGatewayOverview, kGatewayOverviewInvalidMessage } from "../../client/gatewayOverview";
import { organizationOverviewFixture, personalOverviewFixture } from "../support/accountFixtures";
import type { RawJson } from "../support/rawJson";

type OverviewPath = readonly string[];

function overviewObjectAt(root: RawJson, path: OverviewPath): RawJson {
  return path.reduce((value, key) => value[key], root);
}

const personalLevels: Array<[string, OverviewPath]> = [
  ["the overview", []],
  ["personal", ["personal"]],
  ["personal entitlements", ["personal", "entitlements"]],
  ["personal usage", ["personal", "usage"]],
  ["capabilities", ["agentCapabilities"]],
  ["coverage limits", ["agentCapabilities", "coverageLimits"]],
];
const organizationLevels: Array<[string, OverviewPath]> = [
  ["organization", ["organization"]],
  ["organization entitlements", ["organization", "entitlements"]],
  ["organization usage", ["organization", "usage"]],
];
const optionalKeys = new Set(["agentCapabilities", "coverageLimits"]);

function expectOverviewRefused(raw: unknown): void {
  expect(() => checkGatewayOverview(raw)).toThrow(kGatewayOverviewInvalidMessage);
}

describe("overview keys at each level", () => {
  const levels: Array<[string, () => RawJson, OverviewPath]> = [
    ...personalLevels.map(([name, path]): [string, () => RawJson, OverviewPath] => [name, personalOverviewFixture, path]),
    ...organizationLevels.map(([name, path]): [string, () => RawJson, OverviewPath] => [name, organizationOverviewFixture, path]),
  ];

  it.each(levels)("refuses an extra key in %s", (_name, fixture, path) => {
    const raw = fixture();
    overviewObjectAt(raw, path).unexpected = 1;
    expectOverviewRefused(raw);
  });

  it.each(levels)("refuses each missing required key in %s", (_name, fixture, path) => {
    for (const key of Object.keys(overviewObjectAt(fixture(), path))) {
      if (optionalKeys.has(key)) continue;
      const raw = fixture();
      delete overviewObjectAt(raw, path)[key];
      expectOverviewRefused(raw);
    }
  });

  it("accepts an overview without capabilities, and capabilities without coverage", () => {
    const bare = personalOverviewFixture();
    delete bare.agentCapabilities;
    expect(checkGatewayOverview(bare).agentCapabilities).toBeUndefined();
    const noCoverage = personalOverviewFixture();
    delete noCoverage.agentCapabilities.coverageLimits;
    noCoverage.agentCapabilities.coverageExecutionVersions = [];
    expect(checkGatewayOverview(noCoverage).agentCapabilities?.coverageLimits).toBeUndefined();
  });
});

describe("overview values", () => {
  const rules: Array<[string, () => RawJson, (raw: RawJson) => void]> = [
    ["a 257-character text", personalOverviewFixture, (o) => (o.personal.entitlements.planCode = "p".repeat(257))],
    ["a control character", organizationOverviewFixture, (o) => (o.organization.organizationName = "研究\u001b组")],
    ["a C1 control character", organizationOverviewFixture, (o) => (o.organization.organizationName = "研究\u0090组")],
    ["an unsafe integer", organizationOverviewFixture, (o) => (o.organization.usage.inputTokens = Number.MAX_SAFE_INTEGER + 1)],
    ["a count given as text", organizationOverviewFixture, (o) => (o.organization.usage.requestCount = "10")],
    ["personal mode with an organization", personalOverviewFixture, (o) => (o.organization = organizationOverviewFixture().organization)],
    ["personal mode without personal", personalOverviewFixture, (o) => (o.personal = null)],
    [
      "entitlements null while the product is active",
      organizationOverviewFixture,
      (o) => {
        o.organization.entitlements = null;
        o.organization.usage = null;
        o.organization.accessStatus = "revoked";
      },
    ],
    [
      "entitlements while not provisioned",
      organizationOverviewFixture,
      (o) => {
        o.organization.productStatus = "not_provisioned";
        o.organization.usage = null;
      },
    ],
    ["usage while the product is suspended", organizationOverviewFixture, (o) => (o.organization.productStatus = "suspended")],
    ["usage while access is inactive", organizationOverviewFixture, (o) => (o.organization.accessStatus = "inactive")],
    ["no usage while both are active", organizationOverviewFixture, (o) => (o.organization.usage = null)],
    ["a usage month ending in -02", organizationOverviewFixture, (o) => (o.organization.usage.usageMonth = "2026-12-02")],
    ["a usage month without a day", organizationOverviewFixture, (o) => (o.organization.usage.usageMonth = "2026-12")],
    ["a usage date with day 32", personalOverviewFixture, (o) => (o.personal.usage.usageDate = "2026-12-32")],
    [
      "a zero monthly limit",
      organizationOverviewFixture,
      (o) => {
        o.organization.entitlements.monthlyTokenLimit = 0;
        o.organization.usage.monthlyTokenLimit = 0;
      },
    ],
    ["resource workspace without the document loop", personalOverviewFixture, (o) => (o.agentCapabilities.clientToolLoopVersions = [])],
    ["coverage-first without resource workspace", personalOverviewFixture, (o) => (o.agentCapabilities.resourceWorkspaceVersions = [])],
    ["coverage-first without limits", personalOverviewFixture, (o) => delete o.agentCapabilities.coverageLimits],
    ["coverage limits without any coverage version", personalOverviewFixture, (o) => (o.agentCapabilities.coverageExecutionVersions = [])],
    ["a zero coverage limit", personalOverviewFixture, (o) => (o.agentCapabilities.coverageLimits.maxModelCalls = 0)],
    ["a zero capability number", personalOverviewFixture, (o) => (o.agentCapabilities.maxTools = 0)],
    ["capability output above the personal plan", personalOverviewFixture, (o) => (o.agentCapabilities.maxOutputTokens = 8001)],
    [
      "capability output above the organization plan",
      organizationOverviewFixture,
      (o) => (o.agentCapabilities = { ...personalOverviewFixture().agentCapabilities, maxOutputTokens: 8001 }),
    ],
    [
      "capabilities without an organization",
      organizationOverviewFixture,
      (o) => {
        o.organization = null;
        o.agentCapabilities = personalOverviewFixture().agentCapabilities;
      },
    ],
    ["a version of 65 characters", personalOverviewFixture, (o) => o.agentCapabilities.clientToolLoopVersions.push("v".repeat(65))],
  ];
  it.each(rules)("refuses %s", (_name, fixture, change) => {
    const raw = fixture();
    change(raw);
    expectOverviewRefused(raw);
  });

  it.each([
    [
      "capability output equal to the organization plan",
      organizationOverviewFixture,
      (o: RawJson) => (o.agentCapabilities = personalOverviewFixture().agentCapabilities),
    ],
    [
      "a version of 64 characters",
      personalOverviewFixture,
      (o: RawJson) => o.agentCapabilities.clientToolLoopVersions.push("v".repeat(64)),
    ],
    [
      "a text of 256 characters with a tab",
      personalOverviewFixture,
      (o: RawJson) => (o.personal.entitlements.model = "m\t" + "m".repeat(254)),
    ],
    [
      "no resource workspace and no document loop",
      personalOverviewFixture,
      (o: RawJson) => {
        o.agentCapabilities.clientToolLoopVersions = [];
        o.agentCapabilities.resourceWorkspaceVersions = [];
        o.agentCapabilities.coverageExecutionVersions = [];
        delete o.agentCapabilities.coverageLimits;
      },
    ],
  ])("accepts %s", (_name, fixture, change) => {
    const raw = fixture();
    change(raw);
    expect(() => checkGatewayOverview(raw)).not.toThrow();
  });
});
