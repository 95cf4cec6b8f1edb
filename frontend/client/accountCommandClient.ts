// AccountCommandClient: the account, gateway-overview and companion-import
// commands. Replies that pages rely on are checked before they are handed on;
// a refused reply rejects with an Error carrying the check's message.

import { CommandAnswerError } from "./commandShapes";
import { checkGatewayOverview, type GatewayOverview } from "./gatewayOverview";
import type { AccountLoginCodeChallenge, AccountLoginStart, AccountSessionAnswer, CommandArguments } from "./generated/commandContract";
import { callCheckedCommand, callCommand, invokeCommand } from "./invoke";
import {
  checkLirraImportStatus,
  checkLirraLinkResult,
  checkLirraPhoneChallenge,
  checkLirraPhoneGrant,
  checkLirraRevokeResult,
  checkLirraSyncResult,
  type LirraImportStatus,
  type LirraLinkResult,
  type LirraPhoneChallenge,
  type LirraPhoneGrant,
  type LirraRevokeResult,
  type LirraSyncResult,
} from "./lirraImportReplies";

/** The text the pages show for a session answer they cannot read (account/accountSession.ts reads the rest). */
export const kSessionUnreadable = "账户服务返回了无法识别的登录状态，请稍后重试。";

type SessionCommand =
  | "get_account_session"
  | "refresh_account_session"
  | "persist_account_credentials"
  | "update_account_profile"
  | "select_account_organization"
  | "logout_account"
  | "logout_all_accounts"
  | "retry_account_logout_cleanup";

/** A session command's answer; one without the session's shape rejects with the session reader's own text. */
function sessionCommand<N extends SessionCommand>(command: N, argument: CommandArguments[N]): Promise<AccountSessionAnswer> {
  return callCommand(command, argument).catch((error: unknown) => {
    throw error instanceof CommandAnswerError ? new Error(kSessionUnreadable) : error;
  });
}

export const accountCommandClient = {
  getSession: (): Promise<AccountSessionAnswer> => sessionCommand("get_account_session", {}),
  refreshSession: (): Promise<AccountSessionAnswer> => sessionCommand("refresh_account_session", {}),
  persistAccountCredentials: (): Promise<AccountSessionAnswer> => sessionCommand("persist_account_credentials", {}),
  updateProfile: (displayName: string): Promise<AccountSessionAnswer> => sessionCommand("update_account_profile", { displayName }),
  getGatewayOverview: (): Promise<GatewayOverview> => callCheckedCommand("get_gateway_overview", {}, checkGatewayOverview),
  startLogin: (allowAccountSwitch = false): Promise<AccountLoginStart> => callCommand("start_account_login", { allowAccountSwitch }),
  requestLoginCode: (flowId: string, phone: string): Promise<AccountLoginCodeChallenge> =>
    callCommand("request_account_login_code", { flowId, phone }),
  // Handed on as it came: the sign-in's completion decodes it, and reloads the
  // window for an answer it cannot read (the profile may have switched already).
  verifyLoginCode: (flowId: string, phone: string, code: string): Promise<unknown> =>
    invokeCommand("verify_account_login_code", { flowId, phone, code }),
  cancelLogin: async (flowId: string): Promise<void> => {
    await callCommand("cancel_account_login", { flowId });
  },
  logoutCurrent: (): Promise<AccountSessionAnswer> => sessionCommand("logout_account", {}),
  logoutAll: (): Promise<AccountSessionAnswer> => sessionCommand("logout_all_accounts", {}),
  retryLogoutCleanup: (): Promise<AccountSessionAnswer> => sessionCommand("retry_account_logout_cleanup", {}),
  selectOrganization: (organizationId: string): Promise<AccountSessionAnswer> =>
    sessionCommand("select_account_organization", { organizationId }),
  requestLirraPhoneVerification: (): Promise<LirraPhoneChallenge> =>
    callCheckedCommand("request_lirra_phone_verification", {}, checkLirraPhoneChallenge),
  verifyLirraPhoneVerification: (code: string): Promise<LirraPhoneGrant> =>
    callCheckedCommand("verify_lirra_phone_verification", { code }, checkLirraPhoneGrant),
  linkLirraImport: (grant: string): Promise<LirraLinkResult> => callCheckedCommand("link_lirra_import", { grant }, checkLirraLinkResult),
  syncLirraImport: (): Promise<LirraSyncResult> => callCheckedCommand("sync_lirra_import", {}, checkLirraSyncResult),
  getLirraImportStatus: (): Promise<LirraImportStatus> => callCheckedCommand("get_lirra_import_status", {}, checkLirraImportStatus),
  setLirraImportEnabled: (enabled: boolean): Promise<LirraImportStatus> =>
    callCheckedCommand("set_lirra_import_enabled", { enabled }, checkLirraImportStatus),
  revokeLirraImport: (): Promise<LirraRevokeResult> => callCheckedCommand("revoke_lirra_import", {}, checkLirraRevokeResult),
} as const;

export type AccountCommandClient = typeof accountCommandClient;
