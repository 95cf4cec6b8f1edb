// The own-key form's rules without a screen: the base URL's normalisation
// into the endpoint, the guard token that drops results arriving after the
// account, the dialog's visibility or the transition changed, and how a
// failed save is reconciled with the settings read again afterwards.

import type { ByokSettingsView } from "../client/byokSettings";

export const kExampleBaseUrl = "https://api.example.com/v1";
export const kMaxBaseUrlBytes = 2048;

export interface NormalizedEndpoint {
  /** Host name with port, when one is given. */
  readonly endpointHost: string;
  readonly endpointUrl: string;
}

/** The endpoint of an HTTPS base URL, or null when the text is not one. */
export function normalizeByokBaseUrl(text: string): NormalizedEndpoint | null {
  const trimmed = text.trim();
  if (trimmed === "" || trimmed.includes("\0")) return null;
  if (new TextEncoder().encode(trimmed).length > kMaxBaseUrlBytes) return null;
  if (trimmed.includes("?") || trimmed.includes("#")) return null;
  let url: URL;
  try {
    url = new URL(trimmed);
  } catch {
    return null;
  }
  if (url.protocol !== "https:" || url.hostname === "" || url.username !== "" || url.password !== "") return null;
  let path = url.pathname;
  if (path.endsWith("/")) path = path.slice(0, -1);
  if (path.endsWith("/chat/completions")) path = path.slice(0, -"/chat/completions".length);
  if (!path.endsWith("/")) path += "/";
  const base = new URL(url.origin + path);
  return { endpointHost: url.host, endpointUrl: new URL("chat/completions", base).href };
}

export interface ByokGuardState {
  readonly userId: string | null;
  readonly visible: boolean;
  readonly transition: boolean;
}

export interface ByokGuardToken {
  readonly userId: string;
  readonly generation: number;
}

/**
 * A generation counter that moves whenever the signed-in user, the dialog's
 * visibility or the account-transition flag changes; an own-key result is
 * applied only while the token taken before its call is still current.
 */
export class ByokGuard {
  private generation = 0;
  private state: ByokGuardState = { userId: null, visible: false, transition: false };

  update(next: ByokGuardState): void {
    const now = this.state;
    if (now.userId !== next.userId || now.visible !== next.visible || now.transition !== next.transition) {
      this.generation += 1;
      this.state = { ...next };
    }
  }

  /** A token, or null when nobody is signed in, the dialog is hidden, a transition runs or the form is another user's. */
  take(formOwner: string | null): ByokGuardToken | null {
    const { userId, visible, transition } = this.state;
    if (userId === null || !visible || transition || formOwner !== userId) return null;
    return { userId, generation: this.generation };
  }

  isCurrent(token: ByokGuardToken): boolean {
    return token.generation === this.generation && token.userId === this.state.userId;
  }
}

function sameView(a: ByokSettingsView, b: ByokSettingsView): boolean {
  if (a.status === "notConfigured" || b.status === "notConfigured") return a.status === b.status;
  return a.baseUrl === b.baseUrl && a.endpointHost === b.endpointHost && a.model === b.model && a.validatedAt === b.validatedAt;
}

export type FailedSaveOutcome =
  { readonly kind: "confirmed" } | { readonly kind: "failed"; readonly title: string; readonly detail: string };

/**
 * After a failed save: the save did happen when the settings read again
 * differ from those known before and carry the submitted endpoint and model.
 * `reread` is null when the read failed; `before` null when nothing was known.
 */
export function reconcileFailedSave(
  before: ByokSettingsView | null,
  reread: ByokSettingsView | null,
  submitted: { readonly endpointUrl: string; readonly model: string },
): FailedSaveOutcome {
  if (
    before !== null &&
    reread !== null &&
    reread.status !== "notConfigured" &&
    !sameView(before, reread) &&
    normalizeByokBaseUrl(reread.baseUrl)?.endpointUrl === submitted.endpointUrl &&
    reread.model === submitted.model.trim()
  )
    return { kind: "confirmed" };
  // With nothing configured after the failure there is no configuration that could have stayed
  // as it was, a first save's failure included.
  if (reread !== null && reread.status === "notConfigured")
    return { kind: "failed", title: "未保存", detail: "尚无生效配置，当前输入仍保留。" };
  if (reread !== null && before !== null && sameView(before, reread))
    return { kind: "failed", title: "未保存", detail: "原配置未变，当前输入仍保留。" };
  return { kind: "failed", title: "保存结果待确认", detail: "请重新打开设置确认状态后再试。" };
}
