// The account zone at the foot of the sidebar: the entry button, the account
// menu with the Agent usage card, and the banner shown above the document
// while a signed-in account's credentials are not active.

import { useEffect, useRef, useSyncExternalStore, type ReactNode } from "react";
import type { AccountController } from "./accountController";
import { accountDisplayName, accountInitials, accountMenuNotes, accountStatusLine, isSignedIn, sessionBannerView } from "./accountSession";
import { usageCardView } from "./usageCard";
import { useKeptInWindow } from "../shared/keptInWindow";

function useController(controller: AccountController): void {
  useSyncExternalStore(controller.subscribe, controller.getVersion);
}

export function GatewayUsageCard(props: { readonly controller: AccountController }) {
  const { controller } = props;
  useController(controller);
  const view = usageCardView(controller.overview, controller.ownKey);
  const loading = controller.overview.kind === "loading";
  const usage = view.usage;
  return (
    <section className="gateway-usage-card" role="region" aria-label="Agent 用量" data-tone={view.tone}>
      <header className="gateway-usage-header">
        <h3>Agent 用量</h3>
        <span className={`gateway-usage-state tone-${view.tone}`}>{view.label}</span>
      </header>
      {usage === null ? (
        <p className="gateway-usage-detail">{view.detail}</p>
      ) : (
        <div className="gateway-usage-figures">
          <p className="gateway-usage-plan">
            <span>{usage.plan}</span>
            <span className="gateway-usage-model" title={usage.model}>
              {usage.model}
            </span>
          </p>
          <p className="gateway-usage-line">
            <span>{usage.kind === "personal" ? "今日调用" : "本月用量"}</span>
            <strong>{usage.usedLine}</strong>
          </p>
          <div
            className="gateway-usage-bar"
            role="progressbar"
            aria-label={usage.progress.label}
            aria-valuemin={0}
            aria-valuemax={usage.progress.max}
            aria-valuenow={usage.progress.value}
          >
            <span style={{ width: `${usage.progress.widthPercent}%` }} />
          </div>
          {usage.kind === "personal" ? (
            <p className="gateway-usage-remaining">{usage.remaining}</p>
          ) : (
            <p className="gateway-usage-remaining">
              <span>{usage.requests}</span>
              <span>{usage.rate}</span>
            </p>
          )}
          <p className="gateway-usage-own-key">{usage.ownKey}</p>
        </div>
      )}
      <button
        type="button"
        className="gateway-usage-refresh"
        disabled={loading || controller.transition}
        onClick={() => void controller.loadOverview()}
      >
        <span className={loading ? "refresh-icon refresh-icon-spinning" : "refresh-icon"} aria-hidden="true">
          ↻
        </span>
        刷新用量
      </button>
    </section>
  );
}

export interface AccountMenuProps {
  readonly controller: AccountController;
  readonly onClose: (returnFocus: boolean) => void;
  readonly onOpenSettings?: () => void;
  /** Tooltip while the settings may not open (the companion sync runs); null otherwise. */
  readonly settingsBlockedReason?: string | null;
}

export function AccountMenu(props: AccountMenuProps) {
  const { controller } = props;
  useController(controller);
  const menu = useRef<HTMLDivElement>(null);
  // The menu opens upwards from the sidebar's foot; in a short window it scrolls.
  useKeptInWindow(menu, "up");
  const session = controller.session;
  const disabled = controller.transition;

  useEffect(() => {
    requestAnimationFrame(() => menu.current?.querySelector<HTMLButtonElement>("button:not(:disabled)")?.focus());
  }, []);

  const act = (action: () => void) => () => {
    props.onClose(false);
    action();
  };

  let body: ReactNode;
  if (session.logoutCleanupPending) {
    body = (
      <div className="account-menu-section">
        <strong>退出清理未完成</strong>
        <p>
          {isSignedIn(session)
            ? "账号文稿仍保持可见，但 Agent 与同步已暂停。请重试后再离开本机。"
            : "匿名笔记仍可使用。请重试清理登录凭据后再登录。"}
        </p>
        <button type="button" className="primary" disabled={disabled} onClick={act(() => void controller.signOut("retryCleanup"))}>
          重试清理登录凭据
        </button>
      </div>
    );
  } else if (!isSignedIn(session)) {
    body = (
      <div className="account-menu-section">
        <strong>本地匿名空间</strong>
        <p>无需登录即可记录和编辑。登录后可使用 Agent。</p>
        {session.configured ? null : <p className="account-menu-note">当前构建尚未配置账户服务地址。</p>}
        <button type="button" disabled={disabled} onClick={act(() => void controller.openSignIn("signup"))}>
          创建账号
        </button>
        <button type="button" className="primary" disabled={disabled} onClick={act(() => void controller.openSignIn("login"))}>
          登录已有账号
        </button>
      </div>
    );
  } else {
    body = (
      <div className="account-menu-section">
        <strong>{accountDisplayName(session)}</strong>
        {accountMenuNotes(session).map((note) => (
          <p key={note} className="account-menu-note">
            {note}
          </p>
        ))}
        {session.credentialStatus === "reauthenticationRequired" ? (
          <button type="button" className="primary" disabled={disabled} onClick={act(() => void controller.openSignIn("reauthentication"))}>
            确认登录状态
          </button>
        ) : null}
      </div>
    );
  }

  const settingsBlocked = props.settingsBlockedReason ?? null;
  return (
    <div
      ref={menu}
      id="account-menu"
      className="account-menu"
      role="dialog"
      aria-label="账户与设置"
      onKeyDown={(event) => {
        if (event.key === "Escape") {
          event.stopPropagation();
          props.onClose(true);
        }
      }}
    >
      {body}
      {isSignedIn(session) && !session.logoutCleanupPending ? <GatewayUsageCard controller={controller} /> : null}
      <hr className="account-menu-separator" />
      <button
        type="button"
        className="account-menu-settings"
        disabled={disabled || settingsBlocked !== null || !props.onOpenSettings}
        title={settingsBlocked ?? undefined}
        onClick={act(() => props.onOpenSettings?.())}
      >
        设置
      </button>
    </div>
  );
}

export interface AccountZoneProps {
  readonly controller: AccountController;
  readonly open: boolean;
  readonly onOpenChange: (open: boolean) => void;
  readonly onOpenSettings?: () => void;
  readonly settingsBlockedReason?: string | null;
  /** The update button beside the entry. */
  readonly children?: ReactNode;
}

export function AccountZone(props: AccountZoneProps) {
  const { controller } = props;
  useController(controller);
  const entry = useRef<HTMLButtonElement>(null);
  const zone = useRef<HTMLDivElement>(null);
  const session = controller.session;

  // A press outside the menu, the entry and any account dialog closes the menu.
  const { open, onOpenChange } = props;
  useEffect(() => {
    if (!open) return;
    const onPointerDown = (event: PointerEvent) => {
      const target = event.target as Element | null;
      if (!target || zone.current?.contains(target) || target.closest?.(".sign-in-dialog, .settings-dialog")) return;
      onOpenChange(false);
    };
    document.addEventListener("pointerdown", onPointerDown, true);
    return () => document.removeEventListener("pointerdown", onPointerDown, true);
  }, [open, onOpenChange]);

  const openMenu = () => {
    if (props.open) {
      props.onOpenChange(false);
      return;
    }
    props.onOpenChange(true);
    if (isSignedIn(controller.session)) void controller.loadOverview();
  };

  return (
    <div ref={zone} className="account-zone">
      <button
        ref={entry}
        type="button"
        className="account-entry"
        aria-haspopup="dialog"
        aria-expanded={props.open}
        aria-controls={props.open ? "account-menu" : undefined}
        disabled={controller.transition}
        onClick={openMenu}
      >
        <span className="account-initials" aria-hidden="true">
          {accountInitials(session)}
        </span>
        <span className="account-entry-text">
          <span className="account-entry-name">{accountDisplayName(session)}</span>
          <span className="account-entry-status">{accountStatusLine(session, controller.overviewMode)}</span>
        </span>
      </button>
      {props.children}
      {props.open ? (
        <AccountMenu
          controller={controller}
          onClose={(returnFocus) => {
            props.onOpenChange(false);
            if (returnFocus) requestAnimationFrame(() => entry.current?.focus());
          }}
          onOpenSettings={props.onOpenSettings}
          settingsBlockedReason={props.settingsBlockedReason}
        />
      ) : null}
    </div>
  );
}

export function AccountSessionBanner(props: { readonly controller: AccountController }) {
  const { controller } = props;
  useController(controller);
  const view = sessionBannerView(controller.session);
  if (view === null) return null;
  return (
    <div className="account-session-banner" role="status">
      <div>
        <strong>{view.title}</strong>
        <p>{view.text}</p>
      </div>
      <button
        type="button"
        disabled={controller.transition}
        onClick={() => (view.action === "refresh" ? void controller.refreshSession() : void controller.openSignIn("reauthentication"))}
      >
        {view.actionLabel}
      </button>
    </div>
  );
}
