// The window's cloud library: attached to the source library while the workspace is shown, and
// following the eligible account (provisioned when it changes to a user, its timer stopped otherwise).

import { useEffect, useMemo } from "react";
import type { AccountSession } from "../../account/accountSession";
import { CloudLibraryStore, eligibleUserId } from "../sources/cloudLibrary";
import type { SourceLibraryStore } from "../sources/sourceLibrary";

export function useCloudLibrary(library: SourceLibraryStore, session: AccountSession): void {
  const cloud = useMemo(() => new CloudLibraryStore({ setLibraryError: (message) => library.showLibraryError(message) }), [library]);
  useEffect(() => {
    library.attachCloud(cloud);
    return () => {
      library.attachCloud(null);
      cloud.dispose();
    };
  }, [library, cloud]);
  const userId = eligibleUserId(session);
  useEffect(() => cloud.accountChanged(userId), [cloud, userId]);
}
