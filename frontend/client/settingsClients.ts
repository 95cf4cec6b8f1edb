// The own-key settings client (replies checked) and the client debug settings
// client (replies as received).

import { checkByokSettings, type ByokSettingsView } from "./byokSettings";
import { invokeCommand } from "./invoke";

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

export interface ClientDebugSettings {
  enabled: boolean;
  logPath: string;
}

export const clientDebugSettingsClient = {
  getSettings: (): Promise<ClientDebugSettings> => invokeCommand<ClientDebugSettings>("get_client_debug_settings"),
  setEnabled: (enabled: boolean): Promise<ClientDebugSettings> =>
    invokeCommand<ClientDebugSettings>("set_client_debug_enabled", { enabled }),
} as const;
