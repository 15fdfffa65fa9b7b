// Reading the kernel's socket tables: which socket our connection reached, and which listener takes
// 127.0.0.1 on a port when the kernel cannot name the socket.
#include <gtest/gtest.h>

#include <quorval/loopback_owner_posix.hpp>
#include <quorval/socket_owner.hpp>
#include <string>

namespace quorval::chrome_host {
namespace {

using loopback_owner::loopback_listener_owner;

constexpr std::string_view kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n";

std::string row(std::string_view local, std::string_view remote, std::string_view state, int uid) {
  return "   0: " + std::string(local) + " " + std::string(remote) + " " + std::string(state) +
         " 00000000:00000000 00:00000000 00000000 " + std::to_string(uid) + " 0 1 1 0000 100 0 0 10 0\n";
}

constexpr std::string_view kV6Any = "00000000000000000000000000000000";
constexpr std::string_view kV6Mapped = "0000000000000000FFFF00000100007F";

struct ListenerCase {
  const char* name;
  std::string tcp;
  std::string tcp6;
  std::optional<uid_t> owner;
};

class ListenerOwner : public ::testing::TestWithParam<ListenerCase> {};

TEST_P(ListenerOwner, NamesTheListenerThatTakes127001) {
  const auto& c = GetParam();
  EXPECT_EQ(loopback_listener_owner(std::string(kHeader) + c.tcp, std::string(kHeader) + c.tcp6, 0x1F90),
            c.owner);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, ListenerOwner,
    ::testing::Values(
        ListenerCase{"Ipv4Only", row("0100007F:1F90", "00000000:0000", "0A", 1000), "", 1000},
        // An IPv6 wildcard beside an IPv4 listener takes IPv6 alone: it cannot have taken our connection.
        ListenerCase{"Ipv6OnlyWildcardOfAnotherUserBesideOurs",
                     row("0100007F:1F90", "00000000:0000", "0A", 1000),
                     row(std::string(kV6Any) + ":1F90", std::string(kV6Any) + ":0000", "0A", 65534), 1000},
        ListenerCase{"DualStackWildcardAlone", "",
                     row(std::string(kV6Any) + ":1F90", std::string(kV6Any) + ":0000", "0A", 65534), 65534},
        ListenerCase{"MappedLoopbackAlone", "",
                     row(std::string(kV6Mapped) + ":1F90", std::string(kV6Any) + ":0000", "0A", 1000), 1000},
        ListenerCase{"TwoUsersOnIpv4",
                     row("0100007F:1F90", "00000000:0000", "0A", 1000) +
                         row("00000000:1F90", "00000000:0000", "0A", 65534),
                     "", std::nullopt},
        ListenerCase{"ConnectedSocketsAndOtherPortsDoNotCount",
                     row("0100007F:1F90", "0100007F:C000", "01", 65534) +
                         row("0100007F:1F91", "00000000:0000", "0A", 65534),
                     "", std::nullopt}),
    [](const ::testing::TestParamInfo<ListenerCase>& p) { return std::string(p.param.name); });

TEST(ListenerOwner, AnIpv6AddressIsTakenByIpv6ListenersAlone) {
  auto endpoint = [](std::string_view text) { return *socket_owner::detail::parse_table_endpoint(text, true); };
  const auto loopback6 = endpoint("00000000000000000000000001000000:1F90");
  const std::string tcp = std::string(kHeader) + row("00000000:1F90", "00000000:0000", "0A", 65534);
  const std::string ours = std::string(kHeader) +
                           row("00000000000000000000000001000000:1F90", std::string(kV6Any) + ":0000", "0A", 1000);
  const std::string wildcard =
      std::string(kHeader) + row(std::string(kV6Any) + ":1F90", std::string(kV6Any) + ":0000", "0A", 65534);
  EXPECT_EQ(loopback_owner::listener_owner_in_tables(tcp, ours, loopback6), 1000u);
  EXPECT_EQ(loopback_owner::listener_owner_in_tables(tcp, wildcard, loopback6), 65534u);
  EXPECT_EQ(loopback_owner::listener_owner_in_tables(tcp, kHeader, loopback6), std::nullopt);
}

// The one rule every loopback client applies before it sends: only a clear "our user" passes.
struct RuleCase {
  const char* name;
  std::optional<uid_t> accepted;
  std::optional<uid_t> listener;
  uid_t me;
  bool ours;
};

class OwnerRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(OwnerRule, PassesOnlyAListenerOfOurUser) {
  const auto& c = GetParam();
  bool asked = false;
  const bool ours = loopback_owner::is_own_listener<uid_t>(c.accepted, 0, c.me, [&] {
    asked = true;
    return c.listener;
  });
  EXPECT_EQ(ours, c.ours);
  // Only an unknown or placeholder owner sends the rule to the listener tables.
  EXPECT_EQ(asked, !c.accepted || (*c.accepted == 0 && c.me != 0));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OwnerRule,
    ::testing::Values(RuleCase{"AcceptedByUs", 1000, std::nullopt, 1000, true},
                      RuleCase{"AcceptedByAnother", 65534, 1000, 1000, false},
                      RuleCase{"UnknownAndNoListener", std::nullopt, std::nullopt, 1000, false},
                      RuleCase{"UnknownAndOurListener", std::nullopt, 1000, 1000, true},
                      RuleCase{"UnknownAndAnotherListener", std::nullopt, 65534, 1000, false},
                      RuleCase{"RootPlaceholderAndNoListener", 0, std::nullopt, 1000, false},
                      RuleCase{"RootPlaceholderAndRootListener", 0, 0, 1000, false},
                      RuleCase{"RootPlaceholderAndOurListener", 0, 1000, 1000, true},
                      RuleCase{"RootItself", 0, std::nullopt, 0, true}),
    [](const ::testing::TestParamInfo<RuleCase>& p) { return std::string(p.param.name); });

TEST(SocketOwner, FindsTheConnectedSocketByBothEndsInEitherTable) {
  namespace so = socket_owner;
  auto endpoint = [](std::string_view text, bool v6) { return *so::detail::parse_table_endpoint(text, v6); };
  const auto bridge = endpoint("0100007F:1F90", false);
  const auto client = endpoint("0100007F:C000", false);
  // Both ends of one connection are rows of their own: the direction tells them apart.
  const std::string tcp = std::string(kHeader) + row("0100007F:1F90", "0100007F:C000", "01", 1000) +
                          row("0100007F:C000", "0100007F:1F90", "01", 65534);
  EXPECT_EQ(so::owner_in_tables(tcp, kHeader, client, bridge), 65534u);
  EXPECT_EQ(so::owner_in_tables(tcp, kHeader, bridge, client), 1000u);
  // A dual-stack socket's row is in the IPv6 table, in the mapped form.
  const std::string tcp6 = std::string(kHeader) +
                           row(std::string(kV6Mapped) + ":C000", std::string(kV6Mapped) + ":1F90", "01", 42);
  EXPECT_EQ(so::owner_in_tables(kHeader, tcp6, client, bridge), 42u);
  EXPECT_EQ(so::owner_in_tables(kHeader, kHeader, client, bridge), std::nullopt);
}

}  // namespace
}  // namespace quorval::chrome_host
