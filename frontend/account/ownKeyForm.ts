// The own-key form of the settings: its fields, the validate-and-save and
// delete operations under the guard token, and the feedback they leave.
// One operation at a time; a result that arrives after the guard moved is
// dropped, and the typed key is erased unless it was edited since.

import type { ByokSettingsView } from "../client/byokSettings";
import { commandErrorMessage } from "../client/commandError";
import type { ByokSettingsInput } from "../client/settingsClients";
import { ByokGuard, kExampleBaseUrl, normalizeByokBaseUrl, reconcileFailedSave, type ByokGuardToken } from "./ownKeyRules";
import { VersionedStore } from "../shared/versionedStore";

export interface OwnKeyClientPort {
  getSettings(): Promise<ByokSettingsView>;
  validateAndSave(input: ByokSettingsInput): Promise<ByokSettingsView>;
  deleteSettings(): Promise<void>;
}

export interface OwnKeyFeedback {
  readonly tone: "error" | "success" | "warning" | "progress";
  readonly title: string;
  readonly message: string;
  readonly detail?: string;
}

export const kDeleteConfirmation = "删除当前账户在这台电脑上的 BYOK 配置和系统钥匙串中的 API Key？";
const kNotYet = "还不能验证";

export interface OwnKeyFormEnvironment {
  readonly client: OwnKeyClientPort;
  /** The own-key view the window holds for the signed-in user. */
  currentView(): ByokSettingsView | null;
  /** Publishes a view to the window (the usage card reads it). */
  publish(view: ByokSettingsView): void;
  /** The system confirmation before deleting. */
  confirm(text: string): boolean;
}

function fieldsOf(view: ByokSettingsView | null): { baseUrl: string; model: string } {
  return view && view.status !== "notConfigured" ? { baseUrl: view.baseUrl, model: view.model } : { baseUrl: "", model: "" };
}

export class OwnKeyFormModel extends VersionedStore {
  baseUrl = "";
  model = "";
  apiKey = "";
  consent = false;
  busy = false;
  feedback: OwnKeyFeedback | null = null;
  /** The user the form's contents belong to. */
  owner: string | null = null;
  readonly guard = new ByokGuard();

  private editedBaseUrl = false;
  private editedModel = false;
  private keyEdits = 0;

  constructor(private readonly env: OwnKeyFormEnvironment) {
    super();
  }

  /** Whether any field differs from the settings it was filled from. */
  get edited(): boolean {
    return this.editedBaseUrl || this.editedModel || this.apiKey !== "";
  }

  /** The dialog opened for an account, or the signed-in user changed. */
  prefill(userId: string | null, view: ByokSettingsView | null): void {
    this.owner = userId;
    const fields = fieldsOf(view);
    this.baseUrl = fields.baseUrl;
    this.model = fields.model;
    this.apiKey = "";
    this.consent = false;
    this.feedback = null;
    this.editedBaseUrl = false;
    this.editedModel = false;
    this.changed();
  }

  /** A later settings view refills only the fields the person has not edited. */
  viewArrived(view: ByokSettingsView | null): void {
    const fields = fieldsOf(view);
    if (!this.editedBaseUrl) this.baseUrl = fields.baseUrl;
    if (!this.editedModel) this.model = fields.model;
    this.changed();
  }

  setBaseUrl(text: string): void {
    this.baseUrl = text;
    this.editedBaseUrl = true;
    this.feedback = null;
    this.changed();
  }

  setModel(text: string): void {
    this.model = text;
    this.editedModel = true;
    this.feedback = null;
    this.changed();
  }

  setApiKey(text: string): void {
    this.apiKey = text;
    this.keyEdits += 1;
    this.feedback = null;
    this.changed();
  }

  setConsent(value: boolean): void {
    this.consent = value;
    this.feedback = null;
    this.changed();
  }

  private forgetEdits(view: ByokSettingsView): void {
    const fields = fieldsOf(view);
    this.baseUrl = fields.baseUrl;
    this.model = fields.model;
    this.editedBaseUrl = false;
    this.editedModel = false;
  }

  /** A result after the guard moved: nothing is shown; the key goes unless typed since. */
  private drop(keyEditsAtStart: number): void {
    if (this.keyEdits === keyEditsAtStart) this.apiKey = "";
    // The progress line goes with the result: nothing about it is shown.
    if (this.feedback?.tone === "progress") this.feedback = null;
    this.busy = false;
    this.changed();
  }

  private takeGuard(): ByokGuardToken | null {
    return this.guard.take(this.owner);
  }

  private applySaved(view: ByokSettingsView, confirmed: boolean): void {
    this.forgetEdits(view);
    this.env.publish(view);
    const title = confirmed ? "已确认安全保存" : null;
    const detail = confirmed ? "已重新读取并确认本机状态。" : undefined;
    if (view.status === "ready") {
      this.apiKey = "";
      this.consent = false;
      this.feedback = {
        tone: "success",
        title: title ?? "已安全保存",
        message: "配置已验证，API Key 已保存到系统钥匙串。",
        ...(detail ? { detail } : {}),
      };
    } else {
      this.feedback = {
        tone: "warning",
        title: title ?? "已保存，但钥匙串暂不可用",
        message: "配置已验证，但系统钥匙串当前不可用。",
        detail: detail ?? "当前输入仍保留；解锁钥匙串后重试。",
      };
    }
  }

  async save(): Promise<void> {
    if (this.busy) return;
    if (this.baseUrl.trim() === "" || this.model.trim() === "" || this.apiKey === "") {
      this.feedback = { tone: "error", title: kNotYet, message: "请填写 API Base URL、模型名和 API Key。" };
      this.changed();
      return;
    }
    const endpoint = normalizeByokBaseUrl(this.baseUrl);
    if (endpoint === null) {
      this.feedback = { tone: "error", title: kNotYet, message: "请输入 HTTPS Base URL，例如 " + kExampleBaseUrl + "。" };
      this.changed();
      return;
    }
    if (!this.consent) {
      this.feedback = { tone: "error", title: kNotYet, message: "请先确认自动兜底授权。" };
      this.changed();
      return;
    }
    const token = this.takeGuard();
    if (token === null) {
      this.apiKey = "";
      this.feedback = { tone: "error", title: "账户状态已变化", message: "请确认当前账户后重新输入 API Key。", detail: "本次输入已清除。" };
      this.changed();
      return;
    }
    const before = this.env.currentView();
    const keyEditsAtStart = this.keyEdits;
    const submitted = { endpointUrl: endpoint.endpointUrl, model: this.model };
    this.busy = true;
    this.feedback = { tone: "progress", title: "正在验证 " + endpoint.endpointHost, message: "正在检查鉴权、JSON 输出和工具调用。" };
    this.changed();
    let failure: unknown;
    try {
      const view = await this.env.client.validateAndSave({
        baseUrl: this.baseUrl,
        model: this.model,
        apiKey: this.apiKey,
        acknowledgeAutomaticFallback: true,
      });
      if (!this.guard.isCurrent(token)) return this.drop(keyEditsAtStart);
      if (view.status === "notConfigured") throw new Error("BYOK 保存响应无效");
      this.applySaved(view, false);
      this.busy = false;
      this.changed();
      return;
    } catch (error) {
      failure = error;
    }
    if (!this.guard.isCurrent(token)) return this.drop(keyEditsAtStart);
    let reread: ByokSettingsView | null;
    try {
      reread = await this.env.client.getSettings();
    } catch {
      reread = null;
    }
    if (!this.guard.isCurrent(token)) return this.drop(keyEditsAtStart);
    const outcome = reconcileFailedSave(before, reread, submitted);
    if (outcome.kind === "confirmed" && reread !== null) {
      this.applySaved(reread, true);
    } else if (outcome.kind === "failed") {
      if (reread !== null) this.env.publish(reread);
      this.feedback = {
        tone: "error",
        title: outcome.title,
        message: commandErrorMessage(failure, "BYOK 验证失败，请检查配置后重试。"),
        detail: outcome.detail,
      };
    }
    this.busy = false;
    this.changed();
  }

  async remove(): Promise<void> {
    if (this.busy || !this.env.confirm(kDeleteConfirmation)) return;
    const token = this.takeGuard();
    if (token === null) return;
    const keyEditsAtStart = this.keyEdits;
    this.busy = true;
    this.changed();
    try {
      await this.env.client.deleteSettings();
      if (!this.guard.isCurrent(token)) return this.drop(keyEditsAtStart);
      const cleared: ByokSettingsView = { status: "notConfigured" };
      this.apiKey = "";
      this.forgetEdits(cleared);
      this.consent = false;
      this.env.publish(cleared);
      this.feedback = { tone: "success", title: "已从这台电脑删除", message: "本机 BYOK 配置和系统钥匙串中的 API Key 已删除。" };
    } catch (error) {
      if (!this.guard.isCurrent(token)) return this.drop(keyEditsAtStart);
      this.feedback = {
        tone: "error",
        title: "删除未完成",
        message: commandErrorMessage(error, "BYOK 配置删除失败，请重试。"),
        detail: "请解锁系统钥匙串后重试。",
      };
    }
    this.busy = false;
    this.changed();
  }
}
