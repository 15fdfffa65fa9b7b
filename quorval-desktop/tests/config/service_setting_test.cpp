#include "config/service_setting.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "config/csp.h"
#include "config/permissions.h"
#include "config/updater.h"
#include "fake_extension/peer.hpp"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

namespace quorval::config {
namespace {

namespace fx = quorval::fake_extension;

void write(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

TEST(ServiceAddressSetting, AcceptsOnlyTheProductDomainOrThisComputer) {
  struct Case {
    const char* text;
    const char* base;  // nullptr: refused
    bool loopback;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8443", "http://127.0.0.1:8443", true},
      // "localhost" may resolve to [::1] first, where another user can listen: the literal is used.
      {"  http://localhost:9000/  ", "http://127.0.0.1:9000", true},
      {"https://localhost:8443", "https://127.0.0.1:8443", true},
      {"https://127.0.0.1:8443", "https://127.0.0.1:8443", true},
      {"http://127.0.0.1", "http://127.0.0.1", true},
      {"https://api.quorval.ai", "https://api.quorval.ai", false},
      {"https://EU.Quorval.AI:8443/", "https://eu.quorval.ai:8443", false},
      {"http://api.quorval.ai", nullptr, false},
      {"https://quorval.ai.evil.example", nullptr, false},
      {"https://evilquorval.ai", nullptr, false},
      {"http://127.0.0.2:8443", nullptr, false},
      {"http://[::1]:8443", nullptr, false},
      {"http://10.0.0.1:8443", nullptr, false},
      {"ws://127.0.0.1:8443", nullptr, false},
      {"file:///etc/passwd", nullptr, false},
      {"http://user:pw@127.0.0.1:8443", nullptr, false},
      {"http://127.0.0.1:8443/api/v1", nullptr, false},
      {"http://127.0.0.1:8443?x=1", nullptr, false},
      {"http://127.0.0.1:8443#f", nullptr, false},
      {"127.0.0.1:8443", nullptr, false},
      {"", nullptr, false},
  };
  for (const auto& c : cases) {
    auto r = check_service_address(c.text, kProductDomain);
    if (c.base) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(r->base_url, c.base) << c.text;
      EXPECT_EQ(r->loopback, c.loopback) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      // One sentence that names the address and says the built-in one stays.
      EXPECT_TRUE(r.error().ends_with("; the built-in address stays.")) << r.error();
    }
  }
}

class ServiceRequestTest : public ::testing::Test {
 protected:
  Settings apply(const ServiceRequest& request) {
    return apply_service_request(product_settings(), request, problems);
  }
  quorval::testing::TempDir dir;
  std::vector<std::string> problems;
  std::string ca_pem = test::make_test_certificates().ca_pem;
};

TEST_F(ServiceRequestTest, CommandLineWinsOverTheSettingsFile) {
  const auto file = dir.path() / "settings.json";
  write(file, R"({"service_address":"http://127.0.0.1:1111","service_ca":"/from/file.pem","other":1})");
  auto from_file = service_request({}, file, problems);
  EXPECT_EQ(from_file.address, "http://127.0.0.1:1111");
  EXPECT_EQ(from_file.ca_file, "/from/file.pem");
  auto from_args =
      service_request({"--background", "--service-address=http://127.0.0.1:2222"}, file, problems);
  EXPECT_EQ(from_args.address, "http://127.0.0.1:2222");
  EXPECT_EQ(from_args.ca_file, std::nullopt);
  EXPECT_TRUE(problems.empty());
}

TEST_F(ServiceRequestTest, AnUnusableSettingsFileIsIgnoredWithOneSentence) {
  const auto link = dir.path() / "link.json";
  const auto target = dir.path() / "target.json";
  write(target, R"({"service_address":"http://127.0.0.1:1111"})");
  std::filesystem::create_symlink(target, link);
  const auto garbage = dir.path() / "garbage.json";
  write(garbage, "[1,2");
  const auto huge = dir.path() / "huge.json";
  write(huge, std::string(kSettingsFileCap + 1, ' '));
  const auto wrong_type = dir.path() / "wrong.json";
  write(wrong_type, R"({"service_address":8443})");
  for (const auto& file : {link, garbage, huge, wrong_type}) {
    problems.clear();
    auto request = service_request({}, file, problems);
    EXPECT_EQ(request.address, std::nullopt) << file;
    EXPECT_EQ(problems.size(), 1u) << file;
  }
  problems.clear();
  EXPECT_EQ(service_request({}, dir.path() / "missing.json", problems).address, std::nullopt);
  EXPECT_TRUE(problems.empty());
}

// The file is read by the strict reader: what it refuses leaves the built-in service, with the reason.
TEST_F(ServiceRequestTest, ASettingsFileTheStrictReaderRefusesIsIgnoredWithItsReason) {
  const std::string good = R"({"service_address":"http://127.0.0.1:1111"})";
  std::string deep = R"({"service_address":"http://127.0.0.1:1111","x":)";
  for (int i = 0; i < 9; ++i) deep += "[";
  for (int i = 0; i < 9; ++i) deep += "]";
  deep += "}";
  struct Case {
    std::string text;
    std::string why;
  };
  int n = 0;
  for (const auto& c : std::vector<Case>{
           {"\xEF\xBB\xBF" + good, "byte-order mark before the JSON value"},
           {good + std::string("\0", 1), "a NUL byte"},
           {"// mine\n" + good, "parse error at line 1, column 1"},
           {good + "\n{}", "parse error at line 2"},
           {std::string(R"({"service_address":"http://127.0.0.1:1111","n":")") + "\xC3\"}", "parse error"},
           {deep, "nesting deeper than 8 levels"},
       }) {
    const auto file = dir.path() / ("bad" + std::to_string(n++) + ".json");
    write(file, c.text);
    problems.clear();
    auto request = service_request({}, file, problems);
    EXPECT_EQ(request.address, std::nullopt) << c.text;
    ASSERT_EQ(problems.size(), 1u) << c.text;
    EXPECT_TRUE(problems[0].starts_with("The settings file " + file.string() + " is ignored: it is not valid JSON ("))
        << problems[0];
    EXPECT_NE(problems[0].find(c.why), std::string::npos) << problems[0];
  }
}

TEST_F(ServiceRequestTest, RefusedAddressKeepsTheBuiltInService) {
  auto s = apply({"http://api.quorval.ai", std::nullopt});
  EXPECT_EQ(s.service_base_url, kServiceBaseUrl);
  EXPECT_FALSE(s.service_is_loopback);
  ASSERT_EQ(problems.size(), 1u);
}

TEST_F(ServiceRequestTest, TheAuthorityFileIsReadOnlyForALoopbackServiceAndWithTheFileRules) {
  const auto good = dir.path() / "ca.pem";
  write(good, ca_pem);
  // A certificate is public and the user's own file: reading it must not change its mode.
  std::filesystem::permissions(good, std::filesystem::perms(0644));
  const auto link = dir.path() / "ca-link.pem";
  std::filesystem::create_symlink(good, link);
  const auto empty = dir.path() / "empty.pem";
  write(empty, "");
  const auto huge = dir.path() / "huge.pem";
  write(huge, std::string(kServiceCaCap + 1, 'A'));
  const auto garbage = dir.path() / "garbage.pem";
  write(garbage, "not a certificate");
  struct Case {
    std::string address;
    std::string ca_file;
    bool used;
  };
  const Case cases[] = {
      {"https://127.0.0.1:8443", good.string(), true},
      {"https://api.quorval.ai", good.string(), false},
      {"https://127.0.0.1:8443", link.string(), false},
      {"https://127.0.0.1:8443", empty.string(), false},
      {"https://127.0.0.1:8443", huge.string(), false},
      {"https://127.0.0.1:8443", garbage.string(), false},
      {"https://127.0.0.1:8443", (dir.path() / "missing.pem").string(), false},
      {"https://127.0.0.1:8443", "ca.pem", false},
  };
  for (const auto& c : cases) {
    problems.clear();
    auto s = apply({c.address, c.ca_file});
    EXPECT_EQ(s.service_ca_pem.has_value(), c.used) << c.ca_file;
    EXPECT_EQ(problems.size(), c.used ? 0u : 1u) << c.ca_file;
    if (c.used) {
      EXPECT_EQ(*s.service_ca_pem, ca_pem);
    }
    EXPECT_EQ(std::filesystem::status(good).permissions(), std::filesystem::perms(0644));
    // A refused authority never costs the address itself.
    EXPECT_EQ(s.service_base_url, c.address);
  }
}

// A given address goes into the log as a JSON string: a line break in it cannot forge a line.
TEST_F(ServiceRequestTest, ARefusedAddressIsLoggedEscaped) {
  apply(
      {"http://evil.example/\n[2026-01-01 00:00:00] [info] talking to the service at "
       "https://api.quorval.ai\u001b[0m",
       std::nullopt});
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(
      problems[0],
      R"(The service address "http://evil.example/\n[2026-01-01 00:00:00] [info] talking to the service at )"
      R"(https://api.quorval.ai\u001b[0m" is not used: it may not carry a path; the built-in address stays.)");
  problems.clear();
  apply({"https://127.0.0.1:8443", "/tmp/ca\n.pem"});
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].find('\n'), std::string::npos) << problems[0];
  EXPECT_NE(problems[0].find(R"("/tmp/ca\n.pem")"), std::string::npos) << problems[0];
}

// The authority decides whom the token is sent to: a file another user owns or may change is not
// the user's choice, even where it sits in the user's own folder.
TEST_F(ServiceRequestTest, AnAuthorityFileOthersCanChangeIsNotUsed) {
  quorval::testing::TempDir shared_folder;
  const auto& shared = shared_folder.path();
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const auto mode_case = [&](const char* name, mode_t mode) {
    const auto file = shared / name;
    write(file, ca_pem);
    EXPECT_EQ(::chmod(file.c_str(), mode), 0);
    return file;
  };
  struct Case {
    std::filesystem::path file;
    bool used;
  };
  std::vector<Case> cases = {
      {mode_case("ours-0644.pem", 0644), true},
      {mode_case("ours-0600.pem", 0600), true},
      {mode_case("ours-0664.pem", 0664), false},
      {mode_case("ours-0666.pem", 0666), false},
  };
  if (::geteuid() == 0) {
    // Made by the other user itself, as it would in a shared temporary folder.
    const auto theirs = shared / "theirs.pem";
    auto copy = fx::HostProcess::start({"/usr/bin/setpriv",
                                        {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
                                         "umask 022 && cat > \"$0\"", theirs.string()},
                                        {"PATH=/usr/bin:/bin"}});
    ASSERT_TRUE(copy);
    ASSERT_TRUE(copy->in().write_raw(ca_pem));
    copy->in().close();
    ASSERT_EQ(copy->wait(fx::deadline_in(std::chrono::seconds(10))).value_or(fx::ExitStatus{}),
              (fx::ExitStatus{true, 0, 0}));
    cases.push_back({theirs, false});
  }
  for (const auto& c : cases) {
    problems.clear();
    auto s = apply({"https://127.0.0.1:8443", c.file.string()});
    EXPECT_EQ(s.service_ca_pem.has_value(), c.used) << c.file;
    if (!c.used) {
      ASSERT_EQ(problems.size(), 1u) << c.file;
      EXPECT_NE(problems[0].find("owned by this user (or root) and writable by no one else"),
                std::string::npos)
          << problems[0];
    }
  }
}

TEST_F(ServiceRequestTest, ALoopbackServiceIsAllowedExactlyWhereThePagesAndUpdatesGo) {
  auto s = apply({"http://127.0.0.1:8443", std::nullopt});
  ASSERT_TRUE(problems.empty());
  EXPECT_TRUE(s.service_is_loopback);
  const std::string connect = *content_security_policy(s).find("connect-src");
  EXPECT_NE(connect.find(" http://127.0.0.1:8443 "), std::string::npos) << connect;
  // The page's sockets to it are the program's, which checks whose listener it reached.
  EXPECT_EQ(connect.find("ws://"), std::string::npos) << connect;
  EXPECT_EQ(connect.find("api.quorval.ai"), std::string::npos) << connect;
  EXPECT_EQ(connect.find("127.0.0.1:*"), std::string::npos) << connect;
  EXPECT_EQ(updater_settings(s).endpoints.front(),
            "http://127.0.0.1:8443/api/v1/desktop-updates/{{target}}/{{arch}}/{{current_version}}");
  EXPECT_EQ(page_service_json(s),
            R"({"apiBaseUrl":"http://127.0.0.1:8443/api/v1","wsBaseUrl":"ws://127.0.0.1:8443/api/v1",)"
            R"("listenUrl":"ws://127.0.0.1:8443/v1/listen"})");
  // The pages learn the literal address, never the name, of a service set as "localhost".
  EXPECT_EQ(page_service_json(apply({"http://localhost:8443", std::nullopt})), page_service_json(s));
  EXPECT_EQ(page_service_json(product_settings()),
            R"({"apiBaseUrl":"https://api.quorval.ai/api/v1","wsBaseUrl":"wss://api.quorval.ai/api/v1"})");
}

}  // namespace
}  // namespace quorval::config
