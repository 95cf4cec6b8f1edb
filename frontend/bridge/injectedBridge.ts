// The script the shell injects: built on its own (vite.config.ts writes it to
// shell/ipc-bridge.js, which pages are never served) and completed by the
// shell, which writes its invoke key over the key placeholder and true or
// false over the record placeholder.

import { installIpcBridge, type BridgeHost } from "./ipcBridge";

installIpcBridge(window as unknown as BridgeHost, "@KEY@", JSON.parse("@RECORD@") as boolean);
