// The settings dialog: appearance for everybody; for a signed-in account the
// account section (nickname, keeping the sign-in, organization, switching),
// the companion recorder's sync section, the own-key model provider form,
// the debug section and signing out.

import { useEffect, useEffectEvent, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { createPortal } from "react-dom";
import type { ClientDebugSettings } from "../client/settingsClients";
import type { AccountController, AccountFeedback } from "./accountController";
import { accountDisplayName, isSignedIn, type SignedInSession } from "./accountSession";
import { LirraImportSection } from "./LirraImportSection";
import type { LirraImportSectionModel } from "./lirraImportSection";
import { kNicknameMaxLength } from "./nickname";
import { OwnKeyFormModel, type OwnKeyClientPort } from "./ownKeyForm";
import { kExampleBaseUrl, normalizeByokBaseUrl } from "./ownKeyRules";
import { useKeyChanged } from "../shared/keyChange";
import { modalDialogKeys, useModalFocus } from "../shared/modalFocus";

export interface DebugClientPort {
  getSettings(): Promise<ClientDebugSettings>;
  setEnabled(enabled: boolean): Promise<ClientDebugSettings>;
}

export interface SettingsDialogProps {
  readonly controller: AccountController;
  readonly ownKeyClient: OwnKeyClientPort;
  readonly debugClient: DebugClientPort;
  readonly onClose: () => void;
  /** The appearance choice, shown to everybody. */
  readonly appearance?: ReactNode;
  /** Opens the local-agent dialog; the button is left out without it. */
  readonly onOpenLocalAgents?: () => void;
  readonly confirm?: (text: string) => boolean;
  /** The companion recorder's section under "同步"; left out without it. */
  readonly lirra?: LirraImportSectionModel;
  /** Opens on this section, scrolled to and focused, instead of the dialog's first control (when it is shown). */
  readonly initialSection?: "account";
}

export function SettingsDialog(props: SettingsDialogProps) {
  const { controller } = props;
  useSyncExternalStore(controller.subscribe, controller.getVersion);
  const session = controller.session;
  const signedIn = isSignedIn(session) ? session : null;
  const userId = signedIn?.user.id ?? null;
  const [nicknameBusy, setNicknameBusy] = useState(false);
  // One form per opening of the dialog.
  const [form] = useState(
    () =>
      new OwnKeyFormModel({
        client: props.ownKeyClient,
        currentView: () => controller.ownKey,
        publish: (view) => controller.publishOwnKey(view),
        confirm: props.confirm ?? ((text) => window.confirm(text)),
      }),
  );
  useSyncExternalStore(form.subscribe, form.getVersion);
  const busy = controller.transition || nicknameBusy || form.busy;

  // The guard follows the user, the dialog's visibility and the transition flag.
  form.guard.update({ userId, visible: true, transition: controller.transition });
  const hide = useEffectEvent(() => form.guard.update({ userId, visible: false, transition: controller.transition }));
  useEffect(() => () => hide(), [form]);

  // The companion section loads when it is shown for an account, and resets when the account changes.
  useEffect(() => props.lirra?.showFor(userId), [props.lirra, userId]);

  // Prefill when the dialog opens for an account or the user changes; later views refill unedited fields.
  const prefill = useEffectEvent((owner: string | null) => form.prefill(owner, controller.ownKey));
  useEffect(() => prefill(userId), [userId]);
  useEffect(() => {
    if (form.owner === userId) form.viewArrived(controller.ownKey);
  }, [form, userId, controller.ownKey]);

  const close = () => {
    if (!busy) props.onClose();
  };
  const dialog = useRef<HTMLDivElement>(null);
  useModalFocus(dialog, close, () => document.querySelector<HTMLElement>(".account-entry"));
  // Asked to open on a section, the dialog moves the focus there once it holds it.
  const initialSection = useRef(props.initialSection);
  useEffect(() => {
    if (initialSection.current !== "account") return;
    const section = dialog.current?.querySelector<HTMLElement>(".settings-account");
    if (!section) return;
    section.focus({ preventScroll: true });
    section.scrollIntoView?.({ block: "start" });
  }, []);

  return createPortal(
    <div className="dialog-backdrop settings-backdrop" onPointerDown={(event) => event.target === event.currentTarget && close()}>
      <div
        ref={dialog}
        className="dialog settings-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="settings-title"
        aria-busy={busy}
        onKeyDown={(event) => modalDialogKeys(event, close)}
      >
        <header className="settings-header">
          <h2 id="settings-title">设置</h2>
          <p>{signedIn ? accountDisplayName(signedIn) : "本机偏好"}</p>
          <button type="button" className="dialog-close" aria-label="关闭设置" disabled={busy} onClick={close}>
            ×
          </button>
        </header>
        <div className="settings-body">
          <section className="settings-section" aria-labelledby="settings-appearance">
            <h3 id="settings-appearance">外观</h3>
            {props.appearance}
          </section>
          {signedIn ? (
            <>
              <AccountSection
                controller={controller}
                session={signedIn}
                busy={busy}
                onBusyChange={setNicknameBusy}
                onReauthenticate={() => {
                  props.onClose();
                  void controller.openSignIn("reauthentication");
                }}
                onSwitch={() => {
                  props.onClose();
                  void controller.openSignIn("switch");
                }}
              />
              {props.lirra ? (
                <section className="settings-section" aria-labelledby="settings-sync">
                  <h3 id="settings-sync">同步</h3>
                  <LirraImportSection model={props.lirra} hostBusy={busy} />
                </section>
              ) : null}
              <section className="settings-section" aria-labelledby="settings-model">
                <h3 id="settings-model">模型与 Agent</h3>
                <OwnKeyForm form={form} controller={controller} />
                {props.onOpenLocalAgents ? (
                  <button
                    type="button"
                    disabled={busy}
                    onClick={() => {
                      props.onClose();
                      props.onOpenLocalAgents?.();
                    }}
                  >
                    本地 Agent 接口
                  </button>
                ) : null}
              </section>
              <DebugSection client={props.debugClient} userId={signedIn.user.id} />
              <section className="settings-section settings-danger" aria-labelledby="settings-sign-out">
                <h3 id="settings-sign-out">退出</h3>
                <button
                  type="button"
                  disabled={busy}
                  onClick={() => {
                    props.onClose();
                    void controller.signOut("current");
                  }}
                >
                  退出当前设备
                </button>
                <button
                  type="button"
                  className="danger"
                  disabled={busy}
                  onClick={() => {
                    props.onClose();
                    void controller.signOut("all");
                  }}
                >
                  退出所有设备
                </button>
              </section>
            </>
          ) : null}
        </div>
      </div>
    </div>,
    document.body,
  );
}

function AccountSection(props: {
  readonly controller: AccountController;
  readonly session: SignedInSession;
  readonly busy: boolean;
  readonly onBusyChange: (busy: boolean) => void;
  readonly onReauthenticate: () => void;
  readonly onSwitch: () => void;
}) {
  const { controller, session } = props;
  const [nickname, setNickname] = useState(session.user.displayName);
  const [saving, setSaving] = useState(false);
  const [feedback, setFeedback] = useState<AccountFeedback | null>(null);
  if (useKeyChanged(session.user.id)) {
    setNickname(session.user.displayName);
    setFeedback(null);
  }

  const save = async () => {
    if (saving) return;
    setSaving(true);
    props.onBusyChange(true);
    try {
      setFeedback(await controller.saveNickname(nickname));
    } finally {
      setSaving(false);
      props.onBusyChange(false);
    }
  };

  const reauthenticationRequired = session.credentialStatus === "reauthenticationRequired";
  const showOrganizations = controller.overviewMode === "organization" && session.organizations.length > 0;
  return (
    <section className="settings-section settings-account" aria-labelledby="settings-account" tabIndex={-1}>
      <h3 id="settings-account">账户</h3>
      <form
        className="settings-nickname"
        onSubmit={(event) => {
          event.preventDefault();
          void save();
        }}
      >
        <label htmlFor="settings-nickname">昵称</label>
        <p className="settings-hint">{"会同步到 Orvo 账户，最多 " + kNicknameMaxLength + " 个字符。"}</p>
        <input
          id="settings-nickname"
          type="text"
          value={nickname}
          disabled={props.busy && !saving}
          onChange={(event) => setNickname(event.target.value)}
        />
        <button type="submit" disabled={props.busy}>
          {saving ? "保存中…" : "保存"}
        </button>
        {feedback ? (
          <p className={`settings-feedback tone-${feedback.tone}`} role={feedback.tone === "error" ? "alert" : "status"}>
            {feedback.message}
            {feedback.offerReauthentication ? (
              <button type="button" onClick={props.onReauthenticate}>
                重新确认登录
              </button>
            ) : null}
          </p>
        ) : null}
      </form>
      {session.credentialIssue === "credentialStoreUnavailable" ? (
        <p className="settings-note">
          系统安全凭据存储当前不可用。请解锁系统钥匙串后重试；如果使用本地试装包，请改用正式签名版本。本地文档不会受影响。
        </p>
      ) : null}
      {reauthenticationRequired ? (
        <button type="button" className="primary" disabled={props.busy} onClick={props.onReauthenticate}>
          确认登录状态
        </button>
      ) : null}
      {session.credentialStorageMode === "memory" && !reauthenticationRequired ? (
        <button type="button" disabled={props.busy} onClick={() => void controller.persistCredentials()}>
          保持登录
        </button>
      ) : null}
      {showOrganizations ? (
        <div className="settings-organizations" role="group" aria-label="Agent 使用组织">
          <p>Agent 使用组织</p>
          {session.organizations.map((organization) => {
            const active = organization.id === session.activeOrganizationId;
            return (
              <button
                key={organization.id}
                type="button"
                aria-pressed={active}
                disabled={props.busy}
                onClick={() => void controller.selectOrganization(organization.id)}
              >
                <span aria-hidden="true">{active ? "✓" : ""}</span>
                <span>{organization.name}</span>
                <span className="settings-role">{organization.role}</span>
              </button>
            );
          })}
        </div>
      ) : null}
      <button type="button" disabled={props.busy} onClick={props.onSwitch}>
        切换账号
      </button>
    </section>
  );
}

function validatedLine(validatedAt: string): string {
  const time = Date.parse(validatedAt);
  return Number.isNaN(time) ? "" : "验证于 " + new Date(time).toLocaleString("zh-CN") + "。";
}

function OwnKeyForm(props: { readonly form: OwnKeyFormModel; readonly controller: AccountController }) {
  const { form, controller } = props;
  const keyField = useRef<HTMLInputElement>(null);
  const view = controller.ownKey;
  const endpoint = normalizeByokBaseUrl(form.baseUrl);
  const state =
    view === null
      ? "读取中"
      : view.status === "ready"
        ? "钥匙串已保护"
        : view.status === "credentialUnavailable"
          ? "凭据不可用"
          : "未配置 BYOK";
  const configured = view !== null && view.status !== "notConfigured" ? view : null;
  return (
    <div className="own-key-form">
      <div className="own-key-row">
        <div>
          <strong>平台额度优先</strong>
          <p>个人模式始终先使用平台赠送的每日免费额度</p>
        </div>
        <span className="own-key-state">{state}</span>
      </div>
      {controller.overviewMode === "organization" ? (
        <p className="settings-note">当前为组织模式。你可以查看或更新个人 BYOK，但组织 Agent 不会使用它。</p>
      ) : null}
      <div className="own-key-boundary" role="note" aria-label="API Key 安全边界">
        <strong>API Key 只存系统钥匙串</strong>
        <p>平台有额度时不读取；使用时只发送到下方 HTTPS 地址，不会发送给 Orvo。</p>
      </div>
      {configured ? (
        <div className="own-key-current">
          <strong>{configured.status === "ready" ? "当前配置已受钥匙串保护" : "当前配置存在，但钥匙串凭据不可用"}</strong>
          <p>{configured.endpointHost + " · " + configured.model}</p>
          <small>
            {validatedLine(configured.validatedAt)}
            {configured.status === "credentialUnavailable" ? " 钥匙串不可用，请重新验证。" : ""}
            {form.edited ? " 输入尚未保存。" : ""}
          </small>
        </div>
      ) : null}
      <label htmlFor="own-key-base-url">API Base URL（不含 /chat/completions）</label>
      <input
        id="own-key-base-url"
        type="url"
        required
        placeholder={kExampleBaseUrl}
        value={form.baseUrl}
        disabled={form.busy}
        onChange={(event) => form.setBaseUrl(event.target.value)}
      />
      <p className="settings-hint">{"例如：" + kExampleBaseUrl}</p>
      <label htmlFor="own-key-model">模型名</label>
      <input
        id="own-key-model"
        type="text"
        placeholder="provider-model-name"
        value={form.model}
        disabled={form.busy}
        onChange={(event) => form.setModel(event.target.value)}
      />
      <p className="settings-hint">请选择支持 JSON 输出和工具调用的非思考模型。</p>
      {endpoint ? (
        <p className="own-key-endpoint">
          <span>实际请求</span> <code>{endpoint.endpointUrl}</code>
        </p>
      ) : null}
      <label htmlFor="own-key-api-key">API Key</label>
      <div className="own-key-key">
        <input
          ref={keyField}
          id="own-key-api-key"
          type="password"
          autoComplete="off"
          autoCapitalize="off"
          autoCorrect="off"
          spellCheck={false}
          placeholder={view?.status === "ready" ? "重新保存时请输入新的 API Key" : "仅保存到系统钥匙串"}
          value={form.apiKey}
          disabled={form.busy}
          onChange={(event) => form.setApiKey(event.target.value)}
        />
        <button
          type="button"
          disabled={form.busy}
          onClick={() => {
            form.setApiKey("");
            keyField.current?.focus();
          }}
        >
          清空
        </button>
      </div>
      <label className="own-key-consent">
        <input type="checkbox" checked={form.consent} disabled={form.busy} onChange={(event) => form.setConsent(event.target.checked)} />
        免费额度用完后，Agent 内容会自动发送至该服务并由其计费。
      </label>
      <p className="settings-hint">验证会发送无文档测试，并可能产生少量费用。</p>
      {form.feedback ? (
        <div className={`own-key-feedback tone-${form.feedback.tone}`} role={form.feedback.tone === "error" ? "alert" : "status"}>
          <strong>{form.feedback.title}</strong>
          <p>{form.feedback.message}</p>
          {form.feedback.detail ? <p>{form.feedback.detail}</p> : null}
        </div>
      ) : null}
      <div className="own-key-buttons">
        <button type="button" className="primary" disabled={form.busy || !form.consent} onClick={() => void form.save()}>
          {form.busy ? "正在验证并安全保存…" : "验证并保存到钥匙串"}
        </button>
        {configured ? (
          <button type="button" className="danger" disabled={form.busy} onClick={() => void form.remove()}>
            从这台电脑删除
          </button>
        ) : null}
      </div>
    </div>
  );
}

const kDebugExplanation =
  "开启后，Agent 失败会显示校验阶段、服务端日志编号和本地日志位置。日志可能包含问题、文档片段和模型输出；排查完成后请关闭，发送前请自行检查。 关闭只会停止新增记录，不会删除已有日志；为保持文件上限，超过 8 MiB 的单条响应不会写入。";

function DebugSection(props: { readonly client: DebugClientPort; readonly userId: string }) {
  const [settings, setSettings] = useState<ClientDebugSettings | null>(null);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // Another account (or client) starts from nothing until its settings are read.
  const clientChanged = useKeyChanged(props.client);
  const userChanged = useKeyChanged(props.userId);
  if (clientChanged || userChanged) {
    setSettings(null);
    setError(null);
  }
  useEffect(() => {
    let current = true;
    props.client.getSettings().then(
      (answer) => current && setSettings(answer),
      () => current && setError("无法读取客户端调试设置"),
    );
    return () => {
      current = false;
    };
  }, [props.client, props.userId]);

  const toggle = async () => {
    if (!settings || saving) return;
    setSaving(true);
    setError(null);
    try {
      setSettings(await props.client.setEnabled(!settings.enabled));
    } catch {
      setError("无法保存客户端调试设置");
    } finally {
      setSaving(false);
    }
  };

  const line =
    settings === null ? "正在读取客户端调试设置…" : settings.enabled ? "仅保存在本机：" + settings.logPath : "默认关闭，不记录内容型日志";
  return (
    <section className="settings-section" aria-labelledby="settings-debug">
      <h3 id="settings-debug">调试</h3>
      <div className="own-key-row">
        <div>
          <strong>记录模型原始响应</strong>
          <p title={settings?.enabled ? settings.logPath : undefined}>{line}</p>
        </div>
        <span>{settings === null ? "读取中" : settings.enabled ? "已打开" : "已关闭"}</span>
      </div>
      <p className="settings-hint">{kDebugExplanation}</p>
      <button type="button" aria-pressed={settings?.enabled ?? false} disabled={settings === null || saving} onClick={() => void toggle()}>
        {saving ? "正在保存调试设置…" : settings?.enabled ? "关闭调试模式" : "打开调试模式"}
      </button>
      {error ? <p role="alert">{error}</p> : null}
    </section>
  );
}
