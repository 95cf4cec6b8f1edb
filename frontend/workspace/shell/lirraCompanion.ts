// The companion recorder's two faces in the main window: the sidebar's sync button and the
// settings' "同步" section, each adopting the statuses the other reads, and the sidebar's sync
// following the account while the workspace is shown.

import { useEffect, useMemo } from "react";
import type { AccountController } from "../../account/accountController";
import { isSignedIn, signedInUserId } from "../../account/accountSession";
import { LirraImportSectionModel } from "../../account/lirraImportSection";
import { accountCommandClient } from "../../client/accountCommandClient";
import { LirraSidebarSync } from "../lirraSidebarSync";

/** The sidebar's sync and the settings' section; `openSettings` opens the section from the sidebar. */
export function useLirraCompanion(
  account: AccountController,
  openSettings: () => void,
): { readonly sidebar: LirraSidebarSync; readonly section: LirraImportSectionModel } {
  const lirra = useMemo(() => {
    // Each side adopts the statuses the other read, so the section's count follows a sidebar sync.
    const adopting: { section: LirraImportSectionModel | null } = { section: null };
    const sidebar = new LirraSidebarSync({
      client: accountCommandClient,
      classify: (error) => account.classifyAccountFailure(error),
      openSettings: () => openSettings(),
      setTimer: (run, millis) => window.setTimeout(run, millis),
      clearTimer: (timer) => window.clearTimeout(timer as number),
      onStatus: (status, accountId) => adopting.section?.adoptStatus(status, accountId),
    });
    const section = new LirraImportSectionModel({
      client: accountCommandClient,
      classify: (error) => account.classifyAccountFailure(error),
      onStatus: (status) => sidebar.adoptStatus(status),
    });
    adopting.section = section;
    return { sidebar, section };
  }, [account, openSettings]);
  // The sidebar's companion sync follows the account while the workspace is shown.
  useEffect(() => {
    const follow = () => {
      const session = account.session;
      lirra.sidebar.updateAvailability({
        accountId: signedInUserId(session),
        remoteAvailable: isSignedIn(session) && session.credentialStatus === "active" && !session.logoutCleanupPending,
        accountBlocked: account.transition,
      });
    };
    follow();
    return account.subscribe(follow);
  }, [account, lirra]);
  return lirra;
}
