// The cloud part of the library panel: the organization selector and the
// organization's cloud documents (read-only here), or why the cloud is not
// available; and the destination dialog shown when files are picked for the
// library.

import { useRef, useState, useSyncExternalStore } from "react";
import { trapTab } from "../../shared/modalFocus";
import {
  cloudDocumentMeta,
  formatCloudDate,
  kCloudEmpty,
  unavailableText,
  type CloudLibraryStore,
  type CloudOrganization,
} from "./cloudLibrary";
import { useModalFocus } from "../../shared/modalFocus";

const noStore = { subscribe: () => () => undefined, getVersion: () => 0 };

/** Re-renders on the cloud store's changes (nothing without one). */
export function useCloudStore(cloud: CloudLibraryStore | null): void {
  const source = cloud ?? noStore;
  useSyncExternalStore(source.subscribe, source.getVersion);
}

export function CloudLibrarySection(props: { readonly cloud: CloudLibraryStore }) {
  const { cloud } = props;
  useCloudStore(cloud);
  const overview = cloud.overview;
  const organizations = overview?.organizations ?? [];
  return (
    <section className="cloud-library" aria-labelledby="cloud-library-title" role="region">
      <h3 id="cloud-library-title">Orvo Cloud 组织资料</h3>
      {organizations.length > 0 ? (
        <label className="cloud-organization">
          <span>选择 Cloud 组织</span>
          <select value={cloud.selectedOrganizationId ?? ""} onChange={(event) => void cloud.chooseOrganization(event.currentTarget.value)}>
            {organizations.map((organization) => (
              <option key={organization.id} value={organization.id}>
                {organization.name}
              </option>
            ))}
          </select>
        </label>
      ) : null}
      {overview?.availability === "available" ? (
        cloud.loading ? (
          <p className="cloud-library-note">正在读取 Cloud 组织资料…</p>
        ) : cloud.documents.length === 0 ? (
          <p className="cloud-library-note">{kCloudEmpty}</p>
        ) : (
          <ul className="cloud-documents">
            {cloud.documents.map((document) => (
              <li key={document.id} className="cloud-document" data-cloud-document-id={document.id}>
                <span className="source-icon" aria-hidden="true">
                  ▤
                </span>
                <span className="source-name">{document.title}</span>
                <span className="source-meta">{cloudDocumentMeta(document)}</span>
                <span className="source-date">{formatCloudDate(document.updatedAt)}</span>
              </li>
            ))}
          </ul>
        )
      ) : (
        <p className="cloud-library-note">{unavailableText(overview)}</p>
      )}
    </section>
  );
}

/** The dialog's answer: null keeps the files in Plen only. */
export type UploadDestination = string | null;

export function UploadTargetDialog(props: {
  readonly count: number;
  readonly adding: boolean;
  readonly organizations: readonly CloudOrganization[];
  readonly selectedOrganizationId: string | null;
  readonly onCancel: () => void;
  readonly onConfirm: (destination: UploadDestination) => void;
}) {
  const preselected = props.organizations.some((organization) => organization.id === props.selectedOrganizationId)
    ? props.selectedOrganizationId
    : null;
  const [target, setTarget] = useState<UploadDestination>(preselected);
  const dialog = useRef<HTMLDivElement>(null);
  useModalFocus(dialog, () => {
    if (!props.adding) props.onCancel();
  });
  return (
    <div className="dialog-backdrop" onPointerDown={(event) => event.target === event.currentTarget && !props.adding && props.onCancel()}>
      <div
        ref={dialog}
        className="dialog source-upload-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="source-upload-title"
        onKeyDown={(event) => {
          trapTab(event);
          if (event.key === "Escape") {
            event.preventDefault();
            event.stopPropagation();
            if (!props.adding) props.onCancel();
          }
        }}
      >
        <p className="dialog-eyebrow">添加资料</p>
        <h2 id="source-upload-title">{`保存 ${props.count} 份资料到哪里？`}</h2>
        <p>资料始终先保存在 Plen 本机。你也可以为本次上传选择一个 Cloud 组织；Cloud 副本默认仅自己可见。</p>
        <label className="source-upload-option">
          <input type="radio" name="source-upload-target" value="local" checked={target === null} onChange={() => setTarget(null)} />
          <span>仅保留在 Plen</span>
          <small>不需要 Cloud 账户，也不会发起网络上传</small>
        </label>
        {props.organizations.map((organization) => (
          <label key={organization.id} className="source-upload-option">
            <input
              type="radio"
              name="source-upload-target"
              value={organization.id}
              checked={target === organization.id}
              onChange={() => setTarget(organization.id)}
            />
            <span>{`镜像到 ${organization.name}`}</span>
            <small>个人可见；每份 Plen 资料最多一个 Cloud 镜像</small>
          </label>
        ))}
        <div className="dialog-buttons">
          <button type="button" autoFocus disabled={props.adding} onClick={props.onCancel}>
            取消
          </button>
          <button type="button" className="primary" disabled={props.adding} onClick={() => props.onConfirm(target)}>
            {props.adding ? "正在添加…" : target === null ? "保存到 Plen" : "保存并镜像"}
          </button>
        </div>
      </div>
    </div>
  );
}
