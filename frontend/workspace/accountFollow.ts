// The account as the workspace's guards see it: the session (who may publish
// or withdraw a share) and whether an account transition runs (which stops
// edits, opens and imports). The window passes the account layer's changes on;
// its own change signal, and the workspace store holds one and passes its
// changes on.

import type { AccountSession } from "../account/accountSession";
import { VersionedStore } from "../shared/versionedStore";

export class AccountFollowStore extends VersionedStore {
  session: AccountSession | null = null;
  /** Whether an account transition runs. */
  changing = false;

  /** Follows the account layer; tells its listeners only of a change. */
  follow(session: AccountSession | null, changing: boolean): void {
    if (this.session === session && this.changing === changing) return;
    this.session = session;
    this.changing = changing;
    this.changed();
  }
}
