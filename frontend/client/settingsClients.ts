// The own-key settings client and the local-agent integrations client
// (replies checked), and the client debug settings client (replies as
// received).

import { checkByokSettings, type ByokSettingsView } from "./byokSettings";
import type { ClientDebugSettings } from "./generated/commandContract";
import { callCheckedCommand, callCommand } from "./invoke";
import {
  checkLocalAgentIntegrationView,
  checkLocalAgentIntegrationViews,
  type LocalAgentIntegrationView,
  type LocalAgentPermission,
} from "./localAgentReplies";

export interface ByokSettingsInput {
  readonly baseUrl: string;
  readonly model: string;
  readonly apiKey: string;
  readonly acknowledgeAutomaticFallback: boolean;
}

export const byokSettingsClient = {
  getSettings: (): Promise<ByokSettingsView> => callCheckedCommand("get_byok_settings", {}, checkByokSettings),
  validateAndSave: (input: ByokSettingsInput): Promise<ByokSettingsView> =>
    callCheckedCommand("validate_and_save_byok_settings", { input }, checkByokSettings),
  deleteSettings: async (): Promise<void> => {
    await callCommand("delete_byok_settings", {});
  },
} as const;

export const localAgentIntegrationsClient = {
  list: (): Promise<LocalAgentIntegrationView[]> =>
    callCheckedCommand("list_local_agent_integrations", {}, checkLocalAgentIntegrationViews),
  create: (label: string, permission: LocalAgentPermission): Promise<LocalAgentIntegrationView> =>
    callCheckedCommand("create_local_agent_integration", { label, permission }, checkLocalAgentIntegrationView),
  revoke: async (integrationId: string): Promise<void> => {
    await callCommand("revoke_local_agent_integration", { integrationId });
  },
} as const;

export type { ClientDebugSettings };

export const clientDebugSettingsClient = {
  getSettings: (): Promise<ClientDebugSettings> => callCommand("get_client_debug_settings", {}),
  setEnabled: (enabled: boolean): Promise<ClientDebugSettings> => callCommand("set_client_debug_enabled", { enabled }),
} as const;
