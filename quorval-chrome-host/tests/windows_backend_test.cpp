// The Windows backend's own rules: which process owns the listener our connection reached, and when
// the connection file under %LOCALAPPDATA% is private enough to trust.
#include <aclapi.h>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "fake_extension/peer.hpp"
#include "host_process_fixture.hpp"
#include "listener_check.hpp"
#include "listener_owner_windows.hpp"
#include "settings.hpp"
#include "startup_cases.hpp"

namespace quorval::chrome_host {
namespace {

namespace wt = windows_tcp;

constexpr std::uint32_t kLoopback = 0x0100007f;  // 127.0.0.1 in network order
const wt::Endpoint kBridge = wt::ipv4(kLoopback, 8080);
const wt::Endpoint kOurs = wt::ipv4(kLoopback, 50000);
const wt::Endpoint kNowhere = wt::ipv4(0, 0);

wt::Endpoint v6(std::initializer_list<unsigned char> tail, std::uint16_t port) {
  wt::Endpoint e;
  std::copy(tail.begin(), tail.end(), e.address.end() - static_cast<std::ptrdiff_t>(tail.size()));
  e.port = port;
  return e;
}

struct OwnerCase {
  const char* name;
  std::vector<wt::Row> v4, v6;
  std::optional<std::uint32_t> pid;
};

class ListenerOwnerWindows : public ::testing::TestWithParam<OwnerCase> {};

TEST_P(ListenerOwnerWindows, NamesTheProcessThatHoldsOurConnection) {
  EXPECT_EQ(wt::owner_pid(GetParam().v4, GetParam().v6, kOurs, kBridge), GetParam().pid);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, ListenerOwnerWindows,
    ::testing::Values(
        // Our connection's other end decides, whoever else listens on the port.
        OwnerCase{"ConnectedSocketWins",
                  {{kBridge, kOurs, false, 40},
                   {kBridge, kNowhere, true, 40},
                   {wt::ipv4(0, 8080), kNowhere, true, 66}},
                  {},
                  40},
        OwnerCase{"OurOwnRowIsNotTheListeners", {{kOurs, kBridge, false, 7}}, {}, std::nullopt},
        OwnerCase{"QueuedConnectionFallsBackToTheListener", {{kBridge, kNowhere, true, 40}}, {}, 40},
        OwnerCase{"TwoProcessesOnIpv4",
                  {{kBridge, kNowhere, true, 40}, {wt::ipv4(0, 8080), kNowhere, true, 66}},
                  {},
                  std::nullopt},
        // An IPv6 wildcard beside an IPv4 listener takes IPv6 alone: it cannot have taken our connection.
        OwnerCase{"Ipv6WildcardBesideOurs",
                  {{kBridge, kNowhere, true, 40}},
                  {{v6({}, 8080), v6({}, 0), true, 66}},
                  40},
        OwnerCase{"DualStackWildcardAlone", {}, {{v6({}, 8080), v6({}, 0), true, 66}}, 66},
        OwnerCase{"OtherPortsAndAddressesDoNotCount",
                  {{wt::ipv4(kLoopback, 8081), kNowhere, true, 66},
                   {wt::ipv4(0x0200007f, 8080), kNowhere, true, 66}},
                  {{v6({0, 1}, 8080), v6({}, 0), true, 66}},
                  std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

bool under_wine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// The real tables and tokens: our own listener is ours; a connection the tables do not show as
// reaching that port is not.
TEST(ListenerCheckWindows, OwnListenerIsOursAndAnUnknownOneIsNot) {
  auto bridge = fx::StandInBridge::listen();
  ASSERT_TRUE(bridge);
  auto conn = fx::connect_loopback(bridge->port());
  ASSERT_TRUE(conn);
  // Wine's tables name no owning process (0 in every row): the check must then fail closed.
  EXPECT_EQ(bridge_listener_is_ours(conn->fd(), bridge->port()), !under_wine());
  auto other = fx::StandInBridge::listen();
  ASSERT_TRUE(other);
  EXPECT_FALSE(bridge_listener_is_ours(conn->fd(), static_cast<std::uint16_t>(other->port() + 1)));
}

// The real host, whose listener check is the shipped one: where the system names no owner of the
// bridge's listener (Wine), the token is not sent and the failure line is printed.
TEST_F(HostProcessTest, RealHostSendsNothingToAListenerWhoseOwnerIsUnknown) {
  if (!under_wine()) GTEST_SKIP() << "the system names the listener's owner here";
  publish_bridge();
  fx::HostProcess::Options options{QUORVAL_REAL_CHROME_HOST_BIN, {kCaller}, default_env()};
  auto host = fx::HostProcess::start(options);
  ASSERT_TRUE(host);
  expect_exit(*host, kFailed);
  expect_stderr(*host, kFailureLine);
  auto conn = bridge_->accept(fx::deadline_in(kWait));
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->read_to_end(fx::deadline_in(kWait)).value_or("<timeout>"), "");
}

class ConnectionFileWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fx::make_test_folder();
    ASSERT_FALSE(home_.empty());
    ASSERT_TRUE(fx::write_connection_file(home_, startup_cases::file_with("127.0.0.1:9", kId, kToken)));
  }
  void TearDown() override { std::filesystem::remove_all(home_); }
  std::filesystem::path folder() const { return home_ / "Quorval" / "PlavexBridge"; }
  EnvLookup env() const {
    return [this](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "LOCALAPPDATA") return home_.string();
      return std::nullopt;
    };
  }
  std::filesystem::path home_;
};

// Grants Everyone reading, as a file left with the folder's inherited rights may.
void open_to_everyone(const std::filesystem::path& path) {
  PACL old = nullptr, acl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    &old, nullptr, &sd),
            ERROR_SUCCESS);
  EXPLICIT_ACCESSW access{};
  access.grfAccessPermissions = GENERIC_READ;
  access.grfAccessMode = GRANT_ACCESS;
  access.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
  access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  access.Trustee.ptstrName = const_cast<wchar_t*>(L"EVERYONE");
  ASSERT_EQ(::SetEntriesInAclW(1, &access, old, &acl), ERROR_SUCCESS);
  ASSERT_EQ(::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION, nullptr, nullptr, acl, nullptr),
            ERROR_SUCCESS);
  ::LocalFree(acl);
  ::LocalFree(sd);
}

TEST_F(ConnectionFileWindows, IsReadWhenPrivateToThisUser) {
  const auto settings = load_settings(env(), kCaller);
  ASSERT_TRUE(settings) << describe(settings.error());
  EXPECT_EQ(settings->extension_id, kId);
}

TEST_F(ConnectionFileWindows, FileOthersMayReadIsUntrusted) {
  open_to_everyone(folder() / "connection.json");
  EXPECT_EQ(load_settings(env(), kCaller).error(), HostError::connection_file_untrusted);
}

TEST_F(ConnectionFileWindows, FolderOthersMayEnterIsUntrusted) {
  open_to_everyone(folder());
  EXPECT_EQ(load_settings(env(), kCaller).error(), HostError::connection_file_untrusted);
}

TEST_F(ConnectionFileWindows, HugeFileIsUnreadable) {
  std::filesystem::resize_file(folder() / "connection.json", kMaxConnectionFileBytes + 1);
  EXPECT_EQ(load_settings(env(), kCaller).error(), HostError::connection_file_unreadable);
}

TEST_F(ConnectionFileWindows, FolderThatIsALinkIsUntrusted) {
  std::filesystem::rename(folder(), home_ / "elsewhere");
  ASSERT_TRUE(
      ::CreateSymbolicLinkW(folder().c_str(), (home_ / "elsewhere").c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY))
      << ::GetLastError();
  const auto settings = load_settings(env(), kCaller);
  ASSERT_FALSE(settings);
  // Windows opens the link as itself and sees what it is; Wine cannot open it as itself at all.
  EXPECT_EQ(settings.error(),
            under_wine() ? HostError::connection_file_unreadable : HostError::connection_file_untrusted);
}

TEST(BridgeDirectoryWindows, IsUnderLocalAppDataAndNeedsAnAbsoluteOne) {
  std::map<std::string, std::string> vars;
  const EnvLookup env = [&](const char* name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  vars["HOME"] = "C:\\Users\\u";
  vars["XDG_DATA_HOME"] = "C:\\data";
  EXPECT_EQ(bridge_directory(env).error(), HostError::profile_unavailable);
  vars["LOCALAPPDATA"] = "relative\\AppData";
  EXPECT_EQ(bridge_directory(env).error(), HostError::profile_unavailable);
  vars["LOCALAPPDATA"] = "C:\\Users\\u\\AppData\\Local";
  EXPECT_EQ(connection_file_path(env).value(),
            std::filesystem::path("C:\\Users\\u\\AppData\\Local\\Quorval/PlavexBridge") / "connection.json");
}

// The Linux suite's table of refused start-ups, each with its reason, read from %LOCALAPPDATA%.
class RefusedStartupWindows : public ::testing::TestWithParam<startup_cases::StartupCase> {};

TEST_P(RefusedStartupWindows, GivesItsReason) {
  const auto& c = GetParam();
  const auto home = fx::make_test_folder();
  ASSERT_FALSE(home.empty());
  if (c.file) {
    ASSERT_TRUE(fx::write_connection_file(home, *c.file));
  }
  const EnvLookup env = [&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "LOCALAPPDATA") return home.string();
    return std::nullopt;
  };
  const auto settings = load_settings(env, c.caller);
  std::filesystem::remove_all(home);
  ASSERT_FALSE(settings);
  EXPECT_EQ(describe(settings.error()), describe(c.reason));
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedStartupWindows,
                         ::testing::ValuesIn(startup_cases::faulty_startup_cases()),
                         [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace quorval::chrome_host
