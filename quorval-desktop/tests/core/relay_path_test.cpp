#include "core/relay_path.h"

#include <gtest/gtest.h>

namespace quorval::core {
namespace {

TEST(RelayPath, TheSessionSegmentLiesBetweenThePrefixAndTheSuffix) {
  const std::vector<std::pair<std::string_view, std::optional<std::string_view>>> cases = {
      {"/api/v1/harness/sessions/s-1_A/chrome/relay", "s-1_A"},
      {"/api/v1/harness/sessions/a/b/chrome/relay", "a/b"},
      {"/api/v1/harness/sessions//chrome/relay", ""},
      {"/api/v1/harness/sessions/chrome/relay", ""},  // the one slash shared by both ends
      {"/api/v1/harness/sessions/", std::nullopt},
      {"/api/v1/harness/sessions/s/chrome/relay/", std::nullopt},
      {"/api/v1/harness/session/s/chrome/relay", std::nullopt},
      {"//evil.example/api/v1/harness/sessions/s/chrome/relay", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [path, segment] : cases) EXPECT_EQ(relay_session_segment(path), segment) << path;
}

TEST(RelayPath, AHostIsInTheDomainOnlyAsItOrBehindADot) {
  const std::vector<std::tuple<std::string_view, std::string_view, bool>> cases = {
      {"quorval.ai", "quorval.ai", true},
      {"eu.api.quorval.ai", "quorval.ai", true},
      {"notquorval.ai", "quorval.ai", false},
      {"quorval.ai.evil.example", "quorval.ai", false},
      {"", "quorval.ai", false},
      // No domain configured: no host is the service's, not even one ending in a dot.
      {"example.", "", false},
      {"", "", false},
  };
  for (const auto& [host, domain, in] : cases)
    EXPECT_EQ(is_host_in_domain(host, domain), in) << host << " " << domain;
}

}  // namespace
}  // namespace quorval::core
