// What the extension status says in a build made without the release's trust inventory.
#include <gtest/gtest.h>

#include "chrome_extension/discovery_result.h"
#include "chrome_extension/extension_status.h"
#include "chrome_extension/trust_inventory.h"

namespace quorval::chrome_extension {
namespace {

TEST(TrustInventoryStatus, DefaultBuildSaysItHasNoInventoryInsteadOfBlamingTheExtension) {
  // The source tree's inventory lists no file: a plain build can trust nothing.
  EXPECT_FALSE(trust_inventory_lists_files(extension_trust_inventory()));
  EXPECT_FALSE(trust_inventory_lists_files(R"({"protocol":1,"manifest":{},"files":{}})"));
  EXPECT_FALSE(trust_inventory_lists_files("not json"));
  EXPECT_TRUE(trust_inventory_lists_files(R"({"protocol":1,"manifest":{},"files":{"a.js":"00"}})"));

  DiscoveryResult incompatible;
  incompatible.incompatible = 1;
  for (const DiscoveryResult& result : {incompatible, DiscoveryResult{}}) {
    auto status = describe_extension_status(result, false, false, false);
    EXPECT_EQ(status.message, kNoTrustInventory);
  }
  EXPECT_EQ(describe_extension_status(incompatible, false, false, false).discovery_state, "incompatible");
  // A live connection is a live connection, whatever the build.
  EXPECT_NE(describe_extension_status({}, true, true, false).message, kNoTrustInventory);
}

}  // namespace
}  // namespace quorval::chrome_extension
