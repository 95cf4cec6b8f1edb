// The companion recorder in the settings dialog's "同步" section: the row
// with its status and switch, and the companion dialog over the whole window
// (phone verification, linking, first sync, pause, sync now, unlinking).

import { useEffect, useRef, useSyncExternalStore } from "react";
import { createPortal } from "react-dom";
import { kLirraDisclaimer } from "../client/lirraImportReplies";
import { LirraQrCode } from "../shared/LirraQrCode";
import { kLirraPhaseText, lirraLastSyncedText, lirraLinkedNote, lirraStatusText, type LirraImportSectionModel } from "./lirraImportSection";
import { modalDialogKeys, useModalFocus } from "../shared/modalFocus";

export function LirraImportSection(props: { readonly model: LirraImportSectionModel; readonly hostBusy: boolean }) {
  const { model, hostBusy } = props;
  useSyncExternalStore(model.subscribe, model.getVersion);
  const rowButton = useRef<HTMLButtonElement>(null);
  const status = model.status;
  const statusText = lirraStatusText(status, model.phase);
  const controlsBusy = hostBusy || model.phase !== null;
  const switchOn = status?.linked === true && status.syncEnabled;

  return (
    <div className="settings-group" role="group" aria-label="同步来源">
      <div className="lirra-row">
        <span className="lirra-icon" aria-hidden="true">
          L
        </span>
        <button ref={rowButton} type="button" className="lirra-row-main" disabled={hostBusy} onClick={() => model.openDialog()}>
          <strong>Orvo·Lirra</strong>
          <span>{statusText}</span>
        </button>
        {status?.preferenceSupported ? (
          <label className="lirra-switch">
            <input
              type="checkbox"
              role="switch"
              checked={switchOn}
              disabled={controlsBusy}
              onChange={(event) => void model.setEnabled(event.currentTarget.checked)}
            />
            同步 Orvo·Lirra
          </label>
        ) : (
          <button type="button" disabled={hostBusy} onClick={() => model.openDialog()}>
            管理
          </button>
        )}
      </div>
      {model.dialogOpen ? (
        <LirraDialog
          model={model}
          busy={controlsBusy}
          hostBusy={hostBusy}
          statusText={statusText}
          onClosed={() => requestAnimationFrame(() => rowButton.current?.focus())}
        />
      ) : null}
    </div>
  );
}

function LirraDialog(props: {
  readonly model: LirraImportSectionModel;
  readonly busy: boolean;
  readonly hostBusy: boolean;
  readonly statusText: string;
  readonly onClosed: () => void;
}) {
  const { model, busy } = props;
  const dialog = useRef<HTMLDivElement>(null);
  const codeField = useRef<HTMLInputElement>(null);
  const status = model.status;
  const view = model.dialogView;

  useEffect(() => {
    if (view === "verification") codeField.current?.focus();
    else dialog.current?.querySelector<HTMLElement>("button:not(:disabled), input:not(:disabled)")?.focus();
  }, [view]);

  const close = () => {
    if (busy) return;
    model.closeDialog();
    props.onClosed();
  };
  useModalFocus(dialog, close);

  let body: React.ReactNode;
  if (view === "notFound") {
    body = (
      <div className="lirra-not-found">
        <h4>还没有找到 Orvo·Lirra账号</h4>
        <p>{model.notFoundGuide}</p>
        <p>Orvo Plen 与 Orvo·Lirra使用独立账号。请先在 iPhone 上安装 Orvo·Lirra，并使用与 Orvo Plen 相同的手机号登录。</p>
        <LirraQrCode />
        <button type="button" disabled={busy} onClick={() => void model.requestCode()}>
          我已登录，重新验证
        </button>
      </div>
    );
  } else if (view === "verification" && model.verification) {
    body = (
      <form
        className="lirra-verification"
        onSubmit={(event) => {
          event.preventDefault();
          void model.verifyAndLink();
        }}
      >
        <label htmlFor="lirra-code">{"验证码已发送至 " + model.verification.phoneMasked}</label>
        <p>此验证码仅用于本次同手机号证明，不会持续轮询你的账号。</p>
        <input
          id="lirra-code"
          ref={codeField}
          inputMode="numeric"
          autoComplete="one-time-code"
          maxLength={8}
          placeholder="输入验证码"
          aria-describedby="lirra-disclaimer"
          value={model.code}
          disabled={busy}
          onChange={(event) => model.setCode(event.currentTarget.value)}
        />
        <span id="lirra-disclaimer" className="visually-hidden">
          {kLirraDisclaimer}
        </span>
        <button type="submit" className="primary" disabled={busy || model.code.trim().length < 4}>
          验证并开启同步
        </button>
        <button type="button" className="text-button" disabled={busy} onClick={() => void model.requestCode()}>
          重新发送验证码
        </button>
      </form>
    );
  } else if (status?.linked) {
    const note = lirraLinkedNote(status);
    body = (
      <div className="lirra-linked">
        <strong>{status.preferenceSupported ? (status.syncEnabled ? "自动同步已开启" : "同步已暂停") : "Orvo·Lirra已关联"}</strong>
        <p>{status.importedTasks === 0 ? "已连接，暂未发现可同步文稿" : "累计已导入 " + status.importedTasks + " 篇文稿"}</p>
        <p>{lirraLastSyncedText(status.lastSyncedAt)}</p>
        {note ? <p>{note}</p> : null}
        <button
          type="button"
          className="primary"
          disabled={busy || (status.preferenceSupported && !status.syncEnabled)}
          onClick={() => void model.syncNow()}
        >
          立即同步
        </button>
        <button type="button" className="danger" disabled={busy} onClick={() => model.setConfirmingRevoke(true)}>
          解除关联
        </button>
        {model.confirmingRevoke ? (
          <div className="lirra-confirm" role="group" aria-label="确认解除关联？">
            <strong>确认解除关联？</strong>
            <p>授权将被撤销并停止同步，但已导入 Orvo Plen 的文稿会保留。</p>
            <button type="button" className="danger" disabled={busy} onClick={() => void model.unlink()}>
              确认解除
            </button>
            <button type="button" disabled={busy} onClick={() => model.setConfirmingRevoke(false)}>
              取消
            </button>
          </div>
        ) : null}
      </div>
    );
  } else if (status) {
    body = (
      <div className="lirra-install-card">
        <strong>用 iPhone 录音，文稿同步到这里</strong>
        <p>Orvo·Lirra是一款 iPhone 录音转写应用。完成录音后，可将云端文稿只读同步到 Orvo Plen。</p>
        <p>安装后，请使用与 Orvo Plen 相同的手机号登录。</p>
        <LirraQrCode />
        <button type="button" className="primary" disabled={busy} onClick={() => void model.requestCode()}>
          已安装，验证手机号并连接
        </button>
      </div>
    );
  }

  return createPortal(
    <div className="dialog-backdrop lirra-backdrop" onPointerDown={(event) => event.target === event.currentTarget && close()}>
      <div
        ref={dialog}
        className="dialog lirra-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="lirra-title"
        aria-busy={busy}
        onKeyDown={(event) => modalDialogKeys(event, close)}
      >
        <header className="lirra-header">
          <span className="lirra-icon" aria-hidden="true">
            L
          </span>
          <h3 id="lirra-title">Orvo·Lirra同步</h3>
          <p>{props.statusText}</p>
          <button type="button" className="dialog-close" aria-label="关闭 Orvo·Lirra同步设置" disabled={busy} onClick={close}>
            ×
          </button>
        </header>
        <section className="lirra-scope" aria-label="同步范围说明">
          <strong>只读、单向导入</strong>
          <p>仅导入 Orvo·Lirra云端文稿，不会回写或修改 Orvo·Lirra中的内容。</p>
          <p>{kLirraDisclaimer}</p>
        </section>
        {model.phase !== null ? <p className="lirra-progress">{kLirraPhaseText[model.phase]}</p> : null}
        {body}
        {status === null && model.phase === null && model.error !== null ? (
          <button type="button" disabled={props.hostBusy} onClick={() => void model.load()}>
            重试读取状态
          </button>
        ) : null}
        <p className="lirra-notice" aria-live="polite">
          {model.notice ?? ""}
        </p>
        <p className="lirra-summary" aria-live="polite">
          {model.syncSummary ?? ""}
        </p>
        <p className="lirra-error" role="alert">
          {model.error ?? ""}
        </p>
      </div>
    </div>,
    document.body,
  );
}
