// The sidebar's companion pieces: the sync button in the section heading and
// the install card shown while the section lists no document.

import { useSyncExternalStore } from "react";
import { LirraQrCode } from "../shared/LirraQrCode";
import type { LirraSidebarSync } from "./lirraSidebarSync";

const kIcons = { check: "✓", error: "!", refresh: "↻" } as const;

export function LirraSyncButton(props: { readonly sync: LirraSidebarSync }) {
  const { sync } = props;
  useSyncExternalStore(sync.subscribe, sync.getVersion);
  const view = sync.view;
  return (
    <>
      <button
        type="button"
        className={"sidebar-lirra-sync" + (view.busy ? " spinning" : "")}
        aria-label={view.label}
        title={view.label}
        aria-busy={view.busy}
        disabled={view.disabled}
        onClick={() => sync.press()}
      >
        <span aria-hidden="true">{kIcons[view.icon]}</span>
      </button>
      <span className="visually-hidden" role="status" aria-live="polite">
        {sync.message ?? ""}
      </span>
    </>
  );
}

export function LirraInstallCard(props: { readonly sync: LirraSidebarSync; readonly stateText: string | null }) {
  const { sync } = props;
  useSyncExternalStore(sync.subscribe, sync.getVersion);
  const view = sync.view;
  return (
    <div className="lirra-install-card" aria-label="Orvo·Lirra 安装">
      <strong>用 iPhone 录音，文稿同步到这里</strong>
      <p>Orvo·Lirra是一款 iPhone 录音转写应用。完成录音后，可将云端文稿只读同步到 Orvo Plen。</p>
      <LirraQrCode />
      <p>安装后，请使用与 Orvo Plen 相同的手机号登录。</p>
      {props.stateText !== null ? (
        <p className="lirra-install-state">{props.stateText}</p>
      ) : (
        <button type="button" title={view.label} disabled={view.disabled} onClick={() => sync.press()}>
          已安装，连接同步
        </button>
      )}
    </div>
  );
}
