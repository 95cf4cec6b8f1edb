// The own-key form: the base URL's endpoint (also parsed by Node's URL), the
// guard token that drops late results, the reconciliation of a failed save
// with the settings read again, and the feedback of each outcome.

import { describe, expect, it } from "vitest";
import type { ByokSettingsView } from "../../client/byokSettings";
import type { ByokSettingsInput } from "../../client/settingsClients";
import { kDeleteConfirmation, OwnKeyFormModel, type OwnKeyClientPort } from "../../account/ownKeyForm";
import { ByokGuard, normalizeByokBaseUrl, reconcileFailedSave } from "../../account/ownKeyRules";

describe("normalizeByokBaseUrl", () => {
  it.each([
    ["https://api.example.com/v1", "api.example.com", "https://api.example.com/v1/chat/completions"],
    ["  https://api.example.com/v1/  ", "api.example.com", "https://api.example.com/v1/chat/completions"],
    ["https://api.example.com/v1/chat/completions", "api.example.com", "https://api.example.com/v1/chat/completions"],
    ["https://api.example.com/v1/chat/completions/", "api.example.com", "https://api.example.com/v1/chat/completions"],
    ["https://api.example.com", "api.example.com", "https://api.example.com/chat/completions"],
    ["https://api.example.com/chat/completions", "api.example.com", "https://api.example.com/chat/completions"],
    ["https://api.example.com:8443/openai/v1", "api.example.com:8443", "https://api.example.com:8443/openai/v1/chat/completions"],
    ["https://API.Example.com/V1", "api.example.com", "https://api.example.com/V1/chat/completions"],
    ["https://api.example.com/v1//", "api.example.com", "https://api.example.com/v1/chat/completions"],
  ])("%s → %s, %s", (text, host, endpoint) => {
    const normalized = normalizeByokBaseUrl(text);
    expect(normalized).toEqual({ endpointHost: host, endpointUrl: endpoint });
    // The endpoint must read back unchanged through a full URL parser.
    const parsed = new URL(normalized!.endpointUrl);
    expect(parsed.href).toBe(endpoint);
    expect(parsed.host).toBe(host);
    expect(parsed.protocol).toBe("https:");
  });

  it.each([
    ["empty", ""],
    ["blank", "   "],
    ["http", "http://api.example.com/v1"],
    ["a query", "https://api.example.com/v1?x=1"],
    ["an empty query", "https://api.example.com/v1?"],
    ["a fragment", "https://api.example.com/v1#top"],
    ["user information", "https://user:secret@api.example.com/v1"],
    ["a user name alone", "https://user@api.example.com/v1"],
    ["a NUL", "https://api.example.com/v1\u0000"],
    ["not a URL", "api.example.com/v1"],
    ["another scheme", "ftp://api.example.com/v1"],
    ["more than 2,048 bytes", "https://api.example.com/" + "路".repeat(700)],
  ])("refuses %s", (_name, text) => {
    expect(normalizeByokBaseUrl(text)).toBeNull();
  });

  it("accepts exactly 2,048 bytes", () => {
    const base = "https://api.example.com/";
    expect(normalizeByokBaseUrl(base + "a".repeat(2048 - base.length))).not.toBeNull();
  });
});

const ownKeyReady: ByokSettingsView = {
  status: "ready",
  baseUrl: "https://api.example.com/v1",
  endpointHost: "api.example.com",
  model: "model-a",
  validatedAt: "2026-12-01T00:00:00Z",
};
const ownKeyNewer: ByokSettingsView = {
  ...ownKeyReady,
  baseUrl: "https://llm.example.org/v2/",
  endpointHost: "llm.example.org",
  model: "model-b",
  validatedAt: "2026-12-14T00:00:00Z",
};
const ownKeySubmitted = { endpointUrl: "https://llm.example.org/v2/chat/completions", model: " model-b " };

describe("failed save reconciliation", () => {
  it.each([
    ["the re-read shows the submitted configuration", ownKeyReady, ownKeyNewer, ["confirmed"]],
    ["it shows it with the keychain unavailable", ownKeyReady, { ...ownKeyNewer, status: "credentialUnavailable" }, ["confirmed"]],
    ["the first configuration appeared", { status: "notConfigured" }, ownKeyNewer, ["confirmed"]],
    ["nothing was known before", null, ownKeyNewer, ["failed", "保存结果待确认", "请重新打开设置确认状态后再试。"]],
    ["the configuration is unchanged", ownKeyReady, { ...ownKeyReady }, ["failed", "未保存", "原配置未变，当前输入仍保留。"]],
    [
      "still nothing configured (a first save failed)",
      { status: "notConfigured" },
      { status: "notConfigured" },
      ["failed", "未保存", "尚无生效配置，当前输入仍保留。"],
    ],
    ["the configuration was removed", ownKeyReady, { status: "notConfigured" }, ["failed", "未保存", "尚无生效配置，当前输入仍保留。"]],
    [
      "it changed to another endpoint",
      ownKeyReady,
      { ...ownKeyNewer, baseUrl: "https://other.example.org/v2" },
      ["failed", "保存结果待确认", "请重新打开设置确认状态后再试。"],
    ],
    [
      "it changed to another model",
      ownKeyReady,
      { ...ownKeyNewer, model: "model-c" },
      ["failed", "保存结果待确认", "请重新打开设置确认状态后再试。"],
    ],
    ["the re-read failed", ownKeyReady, null, ["failed", "保存结果待确认", "请重新打开设置确认状态后再试。"]],
  ] as Array<[string, ByokSettingsView | null, ByokSettingsView | null, string[]]>)("%s", (_name, before, reread, expected) => {
    const outcome = reconcileFailedSave(before, reread, ownKeySubmitted);
    expect(outcome.kind === "confirmed" ? ["confirmed"] : [outcome.kind, outcome.title, outcome.detail]).toEqual(expected);
  });
});

describe("guard token", () => {
  it.each([
    ["nobody signed in", { userId: null, visible: true, transition: false }, "u1"],
    ["the dialog hidden", { userId: "u1", visible: false, transition: false }, "u1"],
    ["a transition running", { userId: "u1", visible: true, transition: true }, "u1"],
    ["the form of another user", { userId: "u1", visible: true, transition: false }, "u2"],
  ] as const)("is refused with %s", (_name, state, owner) => {
    const guard = new ByokGuard();
    guard.update(state);
    expect(guard.take(owner)).toBeNull();
  });

  it("stops being current when the user, visibility or transition changes, and only then", () => {
    const open = { userId: "u1", visible: true, transition: false };
    for (const change of [{ userId: "u2" }, { visible: false }, { transition: true }]) {
      const guard = new ByokGuard();
      guard.update(open);
      const token = guard.take("u1")!;
      guard.update({ ...open });
      expect(guard.isCurrent(token)).toBe(true);
      guard.update({ ...open, ...change });
      guard.update(open);
      expect(guard.isCurrent(token)).toBe(false);
    }
  });
});

class OwnKeyScript implements OwnKeyClientPort {
  saves: ByokSettingsInput[] = [];
  deletes = 0;
  reads = 0;
  save: (input: ByokSettingsInput) => Promise<ByokSettingsView> = async () => ownKeyNewer;
  read: () => Promise<ByokSettingsView> = async () => ownKeyReady;
  remove: () => Promise<void> = async () => undefined;
  getSettings = () => {
    this.reads += 1;
    return this.read();
  };
  validateAndSave = (input: ByokSettingsInput) => {
    this.saves.push(input);
    return this.save(input);
  };
  deleteSettings = () => {
    this.deletes += 1;
    return this.remove();
  };
}

function ownKeySetup(view: ByokSettingsView | null = ownKeyReady) {
  const client = new OwnKeyScript();
  const published: ByokSettingsView[] = [];
  const confirmations: string[] = [];
  let current = view;
  const form = new OwnKeyFormModel({
    client,
    currentView: () => current,
    publish: (next) => {
      published.push(next);
      current = next;
    },
    confirm: (text) => {
      confirmations.push(text);
      return true;
    },
  });
  form.guard.update({ userId: "u1", visible: true, transition: false });
  form.prefill("u1", view);
  const fill = () => {
    form.setBaseUrl("https://llm.example.org/v2/");
    form.setModel(" model-b ");
    form.setApiKey("sk-secret");
    form.setConsent(true);
  };
  return { client, form, published, confirmations, fill };
}

describe("own-key form", () => {
  it("prefills from the view with an empty key and no consent", () => {
    const { form } = ownKeySetup();
    expect([form.baseUrl, form.model, form.apiKey, form.consent, form.edited]).toEqual([
      "https://api.example.com/v1",
      "model-a",
      "",
      false,
      false,
    ]);
    form.viewArrived(ownKeyNewer);
    expect(form.model).toBe("model-b");
    form.setModel("mine");
    form.viewArrived(ownKeyReady);
    expect([form.baseUrl, form.model]).toEqual(["https://api.example.com/v1", "mine"]);
  });

  it.each([
    [
      "a missing key",
      (form: OwnKeyFormModel) => {
        form.setConsent(true);
      },
      "请填写 API Base URL、模型名和 API Key。",
    ],
    [
      "an http URL",
      (form: OwnKeyFormModel) => {
        form.setBaseUrl("http://api.example.com/v1");
        form.setApiKey("k");
        form.setConsent(true);
      },
      "请输入 HTTPS Base URL，例如 https://api.example.com/v1。",
    ],
    [
      "no consent",
      (form: OwnKeyFormModel) => {
        form.setApiKey("k");
      },
      "请先确认自动兜底授权。",
    ],
  ])("refuses %s before sending", async (_name, change, message) => {
    const { client, form } = ownKeySetup();
    change(form);
    await form.save();
    expect(form.feedback).toEqual({ tone: "error", title: "还不能验证", message });
    expect(client.saves).toEqual([]);
  });

  it("clears the key when the guard cannot be taken", async () => {
    const { client, form, fill } = ownKeySetup();
    fill();
    form.guard.update({ userId: "u1", visible: true, transition: true });
    await form.save();
    expect(client.saves).toEqual([]);
    expect(form.apiKey).toBe("");
    expect(form.feedback).toEqual({
      tone: "error",
      title: "账户状态已变化",
      message: "请确认当前账户后重新输入 API Key。",
      detail: "本次输入已清除。",
    });
  });

  it("saves the fields as typed and publishes the answer", async () => {
    const { client, form, published, fill } = ownKeySetup();
    fill();
    await form.save();
    expect(client.saves).toEqual([
      { baseUrl: "https://llm.example.org/v2/", model: " model-b ", apiKey: "sk-secret", acknowledgeAutomaticFallback: true },
    ]);
    expect(published).toEqual([ownKeyNewer]);
    expect([form.apiKey, form.consent, form.model, form.edited]).toEqual(["", false, "model-b", false]);
    expect(form.feedback).toEqual({ tone: "success", title: "已安全保存", message: "配置已验证，API Key 已保存到系统钥匙串。" });
  });

  it("keeps key and consent when the keychain is unavailable", async () => {
    const { client, form, fill } = ownKeySetup();
    client.save = async () => ({ ...ownKeyNewer, status: "credentialUnavailable" });
    fill();
    await form.save();
    expect([form.apiKey, form.consent]).toEqual(["sk-secret", true]);
    expect(form.feedback?.title).toBe("已保存，但钥匙串暂不可用");
  });

  it("treats a not-configured answer as a failure", async () => {
    const { client, form, fill } = ownKeySetup();
    client.save = async () => ({ status: "notConfigured" });
    fill();
    await form.save();
    expect(client.reads).toBe(1);
    expect(form.feedback).toEqual({ tone: "error", title: "未保存", message: "BYOK 保存响应无效", detail: "原配置未变，当前输入仍保留。" });
  });

  it("confirms a save that happened although its answer failed", async () => {
    const { client, form, published, fill } = ownKeySetup();
    client.save = async () => {
      throw { code: "NETWORK", message: "网络中断" };
    };
    client.read = async () => ownKeyNewer;
    fill();
    await form.save();
    expect(published).toEqual([ownKeyNewer]);
    expect(form.feedback).toEqual({
      tone: "success",
      title: "已确认安全保存",
      message: "配置已验证，API Key 已保存到系统钥匙串。",
      detail: "已重新读取并确认本机状态。",
    });
    expect(form.apiKey).toBe("");
  });

  it("drops a result that arrives after the user changed, erasing the key unless typed since", async () => {
    for (const typedSince of [false, true]) {
      const { client, form, published, fill } = ownKeySetup();
      let answer!: (view: ByokSettingsView) => void;
      client.save = () => new Promise((resolve) => (answer = resolve));
      fill();
      const saving = form.save();
      form.guard.update({ userId: "u2", visible: true, transition: false });
      if (typedSince) form.setApiKey("sk-typed-later");
      answer(ownKeyNewer);
      await saving;
      expect(published).toEqual([]);
      expect(form.feedback).toBeNull();
      expect(form.apiKey).toBe(typedSince ? "sk-typed-later" : "");
      expect(form.busy).toBe(false);
    }
  });

  it("drops a failure that arrives after the dialog closed, without re-reading", async () => {
    const { client, form, fill } = ownKeySetup();
    let fail!: (error: unknown) => void;
    client.save = () => new Promise((_resolve, reject) => (fail = reject));
    fill();
    const saving = form.save();
    form.guard.update({ userId: "u1", visible: false, transition: false });
    fail({ code: "NETWORK", message: "x" });
    await saving;
    expect(client.reads).toBe(0);
    expect(form.feedback).toBeNull();
  });

  it("deletes after the confirmation and tells a failure", async () => {
    const { client, form, published, confirmations } = ownKeySetup();
    await form.remove();
    expect(confirmations).toEqual([kDeleteConfirmation]);
    expect(client.deletes).toBe(1);
    expect(published).toEqual([{ status: "notConfigured" }]);
    expect([form.baseUrl, form.model]).toEqual(["", ""]);
    expect(form.feedback?.title).toBe("已从这台电脑删除");
    client.remove = async () => {
      throw { code: "KEYCHAIN", message: "" };
    };
    await form.remove();
    expect(form.feedback).toEqual({
      tone: "error",
      title: "删除未完成",
      message: "BYOK 配置删除失败，请重试。",
      detail: "请解锁系统钥匙串后重试。",
    });
  });
});
