/*
 * Checks sync_device_id, which derives a stable id from a device id and a user id, by computing
 * the same digest in Python and comparing the two. A second test shows that order and boundaries
 * of the inputs matter.
 */
#include "desktop/account_runtime/workspace_sync_context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/command_output.h"

namespace orvo::desktop::account_runtime {
namespace {

using ::orvo::testing::run_command;
using ::orvo::testing::shell_quote;

// Python's hashlib over the same bytes, the ids passed through the
// environment so that no quoting of the script depends on them.
std::string sync_id_reference(const std::string& device, const std::string& user) {
  // Hashes a fixed tag, a zero byte, the device, a zero byte and the user. os.environb yields raw
  // bytes, so a non-ASCII id is not decoded on the way.
  const std::string script =
      "import hashlib,os;d=os.environb[b'SYNC_D'];u=os.environb[b'SYNC_U'];"
      "print('sync-'+hashlib.sha256(b'orvo-plen-sync-device-v1\\0'+d+b'\\0'+u).hexdigest())";
  const auto result = run_command("SYNC_D=" + shell_quote(device) + " SYNC_U=" + shell_quote(user) +
                                  " python3 -c " + shell_quote(script));
  EXPECT_EQ(result.exit_code, 0);
  std::string out = result.out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(WorkspaceSyncContextTest, DeviceIdMatchesAnIndependentDigest) {
  struct Case {
    std::string device;
    std::string user;
  };
  const std::vector<Case> cases = {
      {"0190f3a2-7c1d-7e55-9a11-1b2c3d4e5f60", "u1"},
      {"device", "user-with-ünïcode"},
      {"", ""},
      {"d", "a'b \"c\" $x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device + "/" + c.user);
    const std::string id = sync_device_id(c.device, c.user);
    EXPECT_EQ(id.size(), kSyncDeviceIdLength);
    EXPECT_EQ(id, sync_id_reference(c.device, c.user));
  }
}

TEST(WorkspaceSyncContextTest, DeviceIdSeparatesItsInputs) {
  EXPECT_EQ(sync_device_id("d", "u"), sync_device_id("d", "u"));
  EXPECT_NE(sync_device_id("d", "u"), sync_device_id("u", "d"));
  // Without the separating byte both pairs would be hashed as "abc" and share one id.
  EXPECT_NE(sync_device_id("ab", "c"), sync_device_id("a", "bc"));
  EXPECT_NE(sync_device_id("d", "u1"), sync_device_id("d", "u2"));
}

}  // namespace
}  // namespace orvo::desktop::account_runtime
