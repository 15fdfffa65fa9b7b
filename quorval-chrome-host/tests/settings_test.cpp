#include "settings.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <vector>

#include "hello.hpp"
#include "startup_cases.hpp"

namespace quorval::chrome_host {
namespace {

using startup_cases::kCaller;
using startup_cases::kId;
using startup_cases::kToken;

class RefusedStartup : public ::testing::TestWithParam<startup_cases::StartupCase> {};

TEST_P(RefusedStartup, GivesItsReason) {
  const auto& c = GetParam();
  char pattern[] = "/tmp/quorval-settings-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path data_home = pattern;
  if (c.file) {
    std::filesystem::create_directories(data_home / "Quorval/PlavexBridge");
    std::ofstream(data_home / "Quorval/PlavexBridge/connection.json", std::ios::binary) << *c.file;
    ::chmod((data_home / "Quorval/PlavexBridge").c_str(), 0700);
    ::chmod((data_home / "Quorval/PlavexBridge/connection.json").c_str(), 0600);
  }
  const EnvLookup env = [&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "XDG_DATA_HOME") return data_home.string();
    return std::nullopt;
  };
  const auto settings = load_settings(env, c.caller);
  std::filesystem::remove_all(data_home);
  ASSERT_FALSE(settings);
  EXPECT_EQ(describe(settings.error()), describe(c.reason));
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedStartup, ::testing::ValuesIn(startup_cases::faulty_startup_cases()),
                         [](const auto& p) { return p.param.name; });

// A connection file the host may not trust, however valid its content: each case spoils one thing
// of a good file (0600, ours, no link, in a folder of ours closed to others).
TEST(ConnectionFile, IsReadOnlyWhenPrivateToThisUser) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path& folder)> spoil;
    std::optional<HostError> reason;
  };
  namespace fs = std::filesystem;
  const std::string good =
      R"({"address":"127.0.0.1:9","extension_id":")" + kId + R"(","token":")" + kToken + "\"}";
  const bool root = ::geteuid() == 0;
  std::vector<Case> cases = {
      {"Good", [](const fs::path&) {}, std::nullopt},
      {"FileReadableByOthers", [](const fs::path& d) { ::chmod((d / "connection.json").c_str(), 0644); },
       HostError::connection_file_untrusted},
      {"FileReadOnly", [](const fs::path& d) { ::chmod((d / "connection.json").c_str(), 0400); },
       HostError::connection_file_untrusted},
      {"FolderOthersCanEnter", [](const fs::path& d) { ::chmod(d.c_str(), 0711); },
       HostError::connection_file_untrusted},
      {"FileIsALink",
       [](const fs::path& d) {
         fs::rename(d / "connection.json", d / "real.json");
         fs::create_symlink(d / "real.json", d / "connection.json");
       },
       HostError::connection_file_untrusted},
      {"FolderIsALink",
       [](const fs::path& d) {
         fs::rename(d, d.string() + "-real");
         fs::create_directory_symlink(d.string() + "-real", d);
       },
       HostError::connection_file_untrusted},
      {"FileIsAFifo",
       [](const fs::path& d) {
         fs::remove(d / "connection.json");
         ::mkfifo((d / "connection.json").c_str(), 0600);
       },
       HostError::connection_file_untrusted},
      {"FileIsHuge",
       [](const fs::path& d) { fs::resize_file(d / "connection.json", kMaxConnectionFileBytes + 1); },
       HostError::connection_file_unreadable},
  };
  if (root) {
    cases.push_back({"FileOwnedByAnotherUser",
                     [](const fs::path& d) { (void)::chown((d / "connection.json").c_str(), 65534, 65534); },
                     HostError::connection_file_untrusted});
    cases.push_back({"FolderOwnedByAnotherUser",
                     [](const fs::path& d) { (void)::chown(d.c_str(), 65534, 65534); },
                     HostError::connection_file_untrusted});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char pattern[] = "/tmp/quorval-file-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path home = pattern;
    const fs::path folder = home / "Quorval/PlavexBridge";
    fs::create_directories(folder);
    std::ofstream(folder / "connection.json", std::ios::binary) << good;
    ::chmod(folder.c_str(), 0700);
    ::chmod((folder / "connection.json").c_str(), 0600);
    c.spoil(folder);
    const EnvLookup env = [&](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "XDG_DATA_HOME") return home.string();
      return std::nullopt;
    };
    const auto settings = load_settings(env, kCaller);
    fs::remove_all(home);
    if (c.reason) {
      ASSERT_FALSE(settings);
      EXPECT_EQ(describe(settings.error()), describe(*c.reason));
    } else {
      EXPECT_TRUE(settings) << describe(settings.error());
    }
  }
}

TEST(HostStartup, AcceptsCallerWithSeveralTrailingSlashesOrNone) {
  for (const std::string& caller : {kCaller, kCaller + "///", "chrome-extension://" + kId}) {
    const auto settings = check_settings(startup_cases::file_with("127.0.0.1:4242", kId, kToken), caller);
    ASSERT_TRUE(settings) << caller << ": " << describe(settings.error());
    EXPECT_EQ(settings->extension_id, kId);
    EXPECT_EQ(ntohs(settings->address.sin_port), 4242);
    EXPECT_EQ(settings->address.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  }
}

TEST(HostStartup, TokenLengthCountsUtf8BytesAndIgnoresOtherMembers) {
  std::string two_byte_chars;
  for (int i = 0; i < 100; ++i) two_byte_chars += "\xc3\xa9";
  for (const std::string& token : {std::string(40, 't'), std::string(200, 't'), two_byte_chars}) {
    const auto settings = check_settings(R"({"extra":[1,{"x":null}],"protocol":"ignored",)" +
                                             startup_cases::file_with("127.0.0.1:1", kId, token).substr(1),
                                         kCaller);
    ASSERT_TRUE(settings) << describe(settings.error());
    EXPECT_EQ(settings->token, token);
  }
}

TEST(BridgeDirectory, FollowsDataHomeThenHome) {
  std::map<std::string, std::string> vars;
  const EnvLookup env = [&](const char* name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(bridge_directory(env).error(), HostError::profile_unavailable);
  vars["HOME"] = "/home/u";
  EXPECT_EQ(connection_file_path(env).value(), "/home/u/.local/share/Quorval/PlavexBridge/connection.json");
  vars["XDG_DATA_HOME"] = "relative/data";  // not a folder a profile can name
  EXPECT_EQ(bridge_directory(env).value(), "/home/u/.local/share/Quorval/PlavexBridge");
  vars["XDG_DATA_HOME"] = "/tmp/data";
  EXPECT_EQ(connection_file_path(env).value(), "/tmp/data/Quorval/PlavexBridge/connection.json");
  vars.erase("HOME");
  EXPECT_EQ(bridge_directory(env).value(), "/tmp/data/Quorval/PlavexBridge");
}

TEST(Hello, IsCompactSortedAndEscapesOnlyWhatJsonRequires) {
  EXPECT_EQ(build_hello(kId, kToken),
            R"({"extension_id":")" + kId + R"(","protocol":1,"token":")" + kToken + "\"}");
  EXPECT_EQ(
      build_hello("id", std::string("q\"b\\s/\x01\x1f\n\t\x7f\xc3\xa9")),
      "{\"extension_id\":\"id\",\"protocol\":1,\"token\":\"q\\\"b\\\\s/\\u0001\\u001f\\n\\t\x7f\xc3\xa9\"}");
}

}  // namespace
}  // namespace quorval::chrome_host
