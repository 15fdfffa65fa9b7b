#include <gtest/gtest.h>

#include "chrome_extension/relay_pump.h"
#include "chrome_extension/website_scope.h"

namespace quorval::chrome_extension {
namespace {

constexpr std::string_view kDomain = "quorval.ai";
const std::string kPath = "/api/v1/harness/sessions/s-1_A/chrome/relay";

struct UrlCase {
  std::string url;
  std::string expected;  // empty: accepted
};

TEST(RelayDestination, AcceptsOnlyTheServiceRelayOrALocalBackend) {
  const std::vector<UrlCase> cases = {
      {"wss://quorval.ai" + kPath, ""},
      {"wss://eu.api.quorval.ai:8443" + kPath, ""},
      {"WSS://QUORVAL.AI" + kPath, ""},
      {"ws://localhost:9000" + kPath, ""},
      {"ws://127.0.0.1:1" + kPath, ""},
      {"wss://quorval.ai/api/v1/harness/sessions/chrome/relay", ""},
      {"ws://quorval.ai" + kPath, std::string(kInvalidRelayDestination)},
      {"wss://localhost" + kPath, std::string(kInvalidRelayDestination)},
      {"wss://127.0.0.1" + kPath, std::string(kInvalidRelayDestination)},
      {"ws://[::1]" + kPath, std::string(kInvalidRelayDestination)},
      {"ws://127.0.0.2" + kPath, std::string(kInvalidRelayDestination)},
      {"wss://notquorval.ai" + kPath, std::string(kInvalidRelayDestination)},
      {"wss://quorval.ai.evil.example" + kPath, std::string(kInvalidRelayDestination)},
      {"https://quorval.ai" + kPath, std::string(kInvalidRelayDestination)},
      {"wss://quorval.ai" + kPath + "?a=1", std::string(kInvalidRelayDestination)},
      {"wss://quorval.ai" + kPath + "#x", std::string(kInvalidRelayDestination)},
      {"wss://user@quorval.ai" + kPath, std::string(kInvalidRelayDestination)},
      {"wss://:pw@quorval.ai" + kPath, std::string(kInvalidRelayDestination)},
      {"wss://quorval.ai" + kPath + "/", std::string(kInvalidRelayDestination)},
      {"wss://quorval.ai/api/v1/harness/session/s/chrome/relay", std::string(kInvalidRelayDestination)},
      {"not a url", std::string(kInvalidRelayUrl)},
      {kPath, std::string(kInvalidRelayUrl)},
  };
  for (const auto& c : cases) {
    auto r = check_relay_url(c.url, kDomain);
    if (c.expected.empty()) {
      EXPECT_TRUE(r) << c.url << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error(), c.expected) << c.url;
    }
  }
}

TEST(RelayTicket, AcceptsThirtyTwoToTwoHundredBytes) {
  EXPECT_FALSE(check_relay_ticket(std::string(31, 'a')));
  EXPECT_TRUE(check_relay_ticket(std::string(32, 'a')));
  EXPECT_TRUE(check_relay_ticket(std::string(200, 'a')));
  EXPECT_EQ(check_relay_ticket(std::string(201, 'a')).error(), kInvalidRelayTicket);
  std::string two_byte;
  for (int i = 0; i < 40; ++i) two_byte += "\xc3\xa9";  // 40 characters, 80 bytes
  EXPECT_TRUE(check_relay_ticket(two_byte));
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen += "\xc3\xa9";  // 16 characters, 32 bytes
  EXPECT_TRUE(check_relay_ticket(sixteen));
}

TEST(WebsiteScope, EveryEntryMustBeExactlyItsOrigin) {
  std::vector<std::string> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back("https://ehr" + std::to_string(i) + ".example");
  EXPECT_TRUE(check_website_scope(twelve));
  twelve.push_back("https://ehr12.example");
  EXPECT_FALSE(check_website_scope(twelve));
  EXPECT_FALSE(check_website_scope({}));

  const std::vector<std::pair<std::string, bool>> entries = {
      {"https://ehr.example", true},
      {"https://ehr.example/", false},
      {"https://ehr.example:443", false},
      {"https://ehr.example:8443", true},
      {"https://EHR.example", false},
      {"http://127.0.0.1:8080", true},
      {"ftp://ehr.example", false},
      {"wss://ehr.example", false},
      {"https://ehr.example/path", false},
      {"https://u@ehr.example", false},
      {"https://ehr.example?x", false},
      {"https://bücher.example", false},
      {"https://xn--bcher-kva.example", true},
  };
  for (const auto& [entry, ok] : entries) {
    EXPECT_EQ(check_website_scope({entry}), ok) << entry;
    EXPECT_EQ(check_website_scope({"https://good.example", entry}), ok) << entry;
  }
}

TEST(TaskProfile, ReviewedDocumentsNeverNavigatesAndUnknownProfilesAreRefused) {
  auto absent = resolve_task_profile(std::nullopt, true);
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->profile, "general");
  EXPECT_TRUE(absent->allow_navigation);
  auto general = resolve_task_profile("general", false);
  ASSERT_TRUE(general);
  EXPECT_FALSE(general->allow_navigation);
  auto reviewed = resolve_task_profile("reviewed_documents", true);
  ASSERT_TRUE(reviewed);
  EXPECT_EQ(reviewed->profile, "reviewed_documents");
  EXPECT_FALSE(reviewed->allow_navigation);
  for (const char* bad : {"General", "", "reviewed_native_forms"})
    EXPECT_EQ(resolve_task_profile(std::string(bad), false).error(), kUnsupportedTaskProfile) << bad;
}

TEST(RelayMethods, OnlyTheTwentyRelayedMethodsPass) {
  for (const char* m : {"page.act", "page.read", "page.read_chunk", "tabs.navigate", "frames.list",
                        "form.commit", "clinical.insert", "clinical.select_patient"})
    EXPECT_TRUE(is_relay_method(std::string_view(m))) << m;
  for (const char* m : {"tabs.focus", "page.preview", "lease.status", "lease.renew", "lease.release",
                        "lease.acquire", "bridge.hello", "record.start", "record.drain", "Page.read", ""})
    EXPECT_FALSE(is_relay_method(std::string_view(m))) << m;
  core::JsonValue number(3);
  EXPECT_FALSE(is_relay_method(&number));
  EXPECT_FALSE(is_relay_method(static_cast<const core::JsonValue*>(nullptr)));
  EXPECT_TRUE(is_write_method("form.commit"));
  EXPECT_FALSE(is_write_method("page.read"));
}

TEST(RelayEndReason, WordsFollowTheirValues) {
  const std::vector<std::string> words = {"closed", "relay_dropped", "extension_lost", "aborted", "yielded"};
  for (std::uint8_t v = 0; v < words.size(); ++v) {
    auto reason = relay_end_reason_of(v);
    ASSERT_TRUE(reason);
    EXPECT_EQ(serialize_relay_end_reason(*reason), core::JsonValue(words[v]));
  }
  EXPECT_FALSE(relay_end_reason_of(255));
}

}  // namespace
}  // namespace quorval::chrome_extension
