// AccountCommandClient: the account, gateway-overview and companion-import
// commands. Replies that pages rely on are checked before they are handed on;
// a refused reply rejects with an Error carrying the check's message.

import { checkGatewayOverview, type GatewayOverview } from "./gatewayOverview";
import { invokeCommand } from "./invoke";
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

export const accountCommandClient = {
  getSession: (): Promise<unknown> => invokeCommand("get_account_session"),
  refreshSession: (): Promise<unknown> => invokeCommand("refresh_account_session"),
  persistAccountCredentials: (): Promise<unknown> => invokeCommand("persist_account_credentials"),
  updateProfile: (displayName: string): Promise<unknown> => invokeCommand("update_account_profile", { displayName }),
  getGatewayOverview: async (): Promise<GatewayOverview> => checkGatewayOverview(await invokeCommand("get_gateway_overview")),
  startLogin: (allowAccountSwitch = false): Promise<unknown> => invokeCommand("start_account_login", { allowAccountSwitch }),
  requestLoginCode: (flowId: string, phone: string): Promise<unknown> => invokeCommand("request_account_login_code", { flowId, phone }),
  verifyLoginCode: (flowId: string, phone: string, code: string): Promise<unknown> =>
    invokeCommand("verify_account_login_code", { flowId, phone, code }),
  cancelLogin: async (flowId: string): Promise<void> => {
    await invokeCommand("cancel_account_login", { flowId });
  },
  logoutCurrent: (): Promise<unknown> => invokeCommand("logout_account"),
  logoutAll: (): Promise<unknown> => invokeCommand("logout_all_accounts"),
  retryLogoutCleanup: (): Promise<unknown> => invokeCommand("retry_account_logout_cleanup"),
  selectOrganization: (organizationId: string): Promise<unknown> => invokeCommand("select_account_organization", { organizationId }),
  requestLirraPhoneVerification: async (): Promise<LirraPhoneChallenge> =>
    checkLirraPhoneChallenge(await invokeCommand("request_lirra_phone_verification")),
  verifyLirraPhoneVerification: async (code: string): Promise<LirraPhoneGrant> =>
    checkLirraPhoneGrant(await invokeCommand("verify_lirra_phone_verification", { code })),
  linkLirraImport: async (grant: string): Promise<LirraLinkResult> =>
    checkLirraLinkResult(await invokeCommand("link_lirra_import", { grant })),
  syncLirraImport: async (): Promise<LirraSyncResult> => checkLirraSyncResult(await invokeCommand("sync_lirra_import")),
  getLirraImportStatus: async (): Promise<LirraImportStatus> => checkLirraImportStatus(await invokeCommand("get_lirra_import_status")),
  setLirraImportEnabled: async (enabled: boolean): Promise<LirraImportStatus> =>
    checkLirraImportStatus(await invokeCommand("set_lirra_import_enabled", { enabled })),
  revokeLirraImport: async (): Promise<LirraRevokeResult> => checkLirraRevokeResult(await invokeCommand("revoke_lirra_import")),
} as const;

export type AccountCommandClient = typeof accountCommandClient;
