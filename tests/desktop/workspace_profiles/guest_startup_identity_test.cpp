// Guest start-up writes the guest identity row into the guest database and
// leaves a row that is already there as it is.

#include <gtest/gtest.h>

#include <utility>

#include "desktop/workspace_profiles/guest_startup.h"
#include "storage/guest_claim/guest_claim_store.h"
#include "tests/support/temp_directory.h"

namespace orvo::desktop::workspace_profiles {
namespace {

TEST(GuestStartupIdentity, WritesTheGuestRowOnce) {
  orvo::testing::TempDirectory dir;
  {
    auto guest = open_guest_workspace(dir.path());
    ASSERT_TRUE(guest.has_value());
    auto state = guest->store.guest_claims().profile_state();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(*state, storage::ProfileState{});
    // A later start must not turn the row back into a fresh guest.
    ASSERT_TRUE(guest->store.guest_claims().prepare_claim("c1", "U", std::string(64, 'a')).has_value());
    ASSERT_TRUE(guest->store.guest_claims().record_remote_claim("c1", "W").has_value());
    ASSERT_TRUE(guest->store.guest_claims().commit_claim_locally_pending_key("c1").has_value());
  }
  auto again = open_guest_workspace(dir.path());
  ASSERT_TRUE(again.has_value());
  auto state = again->store.guest_claims().profile_state();
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->kind, storage::ProfileKind::Account);
  EXPECT_EQ(state->generation, 2);
}

}  // namespace
}  // namespace orvo::desktop::workspace_profiles
