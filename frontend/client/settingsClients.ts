// The own-key settings client and the local-agent integrations client
// (replies checked), and the client debug settings client (replies as
// received).

import { checkByokSettings, type ByokSettingsView } from "./byokSettings";
import type { ClientDebugSettings } from "./generated/commandContract";
import { callCommand, invokeCommand } from "./invoke";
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
  getSettings: async (): Promise<ByokSettingsView> => checkByokSettings(await invokeCommand("get_byok_settings")),
  validateAndSave: async (input: ByokSettingsInput): Promise<ByokSettingsView> =>
    checkByokSettings(await invokeCommand("validate_and_save_byok_settings", { input })),
  deleteSettings: async (): Promise<void> => {
    await invokeCommand("delete_byok_settings");
  },
} as const;

export const localAgentIntegrationsClient = {
  list: async (): Promise<LocalAgentIntegrationView[]> =>
    checkLocalAgentIntegrationViews(await invokeCommand("list_local_agent_integrations")),
  create: async (label: string, permission: LocalAgentPermission): Promise<LocalAgentIntegrationView> =>
    checkLocalAgentIntegrationView(await invokeCommand("create_local_agent_integration", { label, permission })),
  revoke: async (integrationId: string): Promise<void> => {
    await invokeCommand("revoke_local_agent_integration", { integrationId });
  },
} as const;

export type { ClientDebugSettings };

export const clientDebugSettingsClient = {
  getSettings: (): Promise<ClientDebugSettings> => callCommand("get_client_debug_settings", {}),
  setEnabled: (enabled: boolean): Promise<ClientDebugSettings> => callCommand("set_client_debug_enabled", { enabled }),
} as const;
