// Where the device credential may go.

#include <gtest/gtest.h>

#include <chrono>

#include "config/settings.h"
#include "worker/service_address.h"

namespace quorval::worker {
namespace {

core::Url url(std::string_view text) {
  auto u = core::Url::parse(text);
  EXPECT_TRUE(u) << text;
  return *u;
}

TEST(ServiceAddress, ServerAddressCheck) {
  struct Case {
    const char* address;
    bool local;
    const char* result;  // the stored base, or nullptr for the refusal
  };
  const Case cases[] = {
      {"https://quorval.ai/api/v1/", false, "https://quorval.ai/"},
      {"  https://EU.Quorval.Ai/api/v1  ", false, "https://eu.quorval.ai/"},
      {"https://a.b.quorval.ai:8443", false, "https://a.b.quorval.ai:8443/"},
      {"https://quorval.ai/", false, "https://quorval.ai/"},
      {"https://xquorval.ai/", false, nullptr},
      {"https://quorval.ai.evil.example/", false, nullptr},
      {"https://quorval.ai/?x=1", false, nullptr},
      {"https://quorval.ai/#f", false, nullptr},
      {"https://user@quorval.ai/", false, nullptr},
      {"https://:pw@quorval.ai/", false, nullptr},
      {"https://quorval.ai/api", false, nullptr},
      {"https://quorval.ai/api/v2", false, nullptr},
      {"wss://quorval.ai/", false, nullptr},
      {"http://quorval.ai/", false, nullptr},
      {"not a url", false, nullptr},
      {"http://localhost:8000", false, nullptr},
      {"http://localhost:8000", true, "http://localhost:8000/"},
      {"http://127.0.0.1:8000/api/v1", true, "http://127.0.0.1:8000/"},
      {"https://localhost:8000", true, "https://localhost:8000/"},
      {"https://localhost:8000", false, nullptr},
      {"http://[::1]:8000", true, nullptr},
      {"http://127.0.0.2:8000", true, nullptr},
  };
  for (const auto& c : cases) {
    auto r = check_server_address(c.address, c.local);
    if (c.result) {
      ASSERT_TRUE(r) << c.address;
      EXPECT_EQ(r->href(), c.result) << c.address;
    } else {
      ASSERT_FALSE(r) << c.address;
      EXPECT_EQ(r.error(), "This Quorval server address is not allowed for device work.") << c.address;
    }
  }
}

// The credential goes only to the domain of the configured service, so the shipped service's own
// address must pass.
TEST(ServiceAddress, TheConfiguredServiceIsOnTheCredentialsDomain) {
  const auto settings = config::product_settings();
  auto base = check_server_address(settings.service_base_url + "/api/v1", false);
  ASSERT_TRUE(base) << settings.service_base_url;
  EXPECT_EQ(base->href(), settings.service_base_url + "/");
  EXPECT_TRUE(gateway_connect_url(*base, false));
  EXPECT_TRUE(check_server_address("https://" + settings.product_domain, false));
}

TEST(ServiceAddress, DeviceApiAddresses) {
  auto base = url("https://eu.quorval.ai:444/");
  EXPECT_EQ(device_api_url(base, {"d1", "tasks", "a/b", "heartbeat"}, false)->href(),
            "https://eu.quorval.ai:444/api/v1/devices/d1/tasks/a%2Fb/heartbeat");
  EXPECT_EQ(device_api_url(base, {"..", "poll", "."}, false)->href(),
            "https://eu.quorval.ai:444/api/v1/devices/poll");
  // A base that was never checked still cannot carry the credential elsewhere.
  auto r = device_api_url(url("https://other.example/"), {"poll"}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Refusing to send the device credential to this address.");
  EXPECT_EQ(gateway_connect_url(base, false)->href(), "wss://eu.quorval.ai:444/api/v1/devices/connect");
  EXPECT_EQ(gateway_connect_url(url("http://127.0.0.1:9/"), true)->href(),
            "ws://127.0.0.1:9/api/v1/devices/connect");
  EXPECT_FALSE(gateway_connect_url(url("http://127.0.0.1:9/"), false));
}

TEST(ServiceAddress, CredentialAddressCheck) {
  struct Case {
    const char* address;
    bool ok;
  };
  const Case cases[] = {
      {"https://quorval.ai/api/v1/devices/poll", true},
      {"wss://quorval.ai/api/v1/devices/connect", true},
      {"https://quorval.ai/api/v1/devices/", true},
      {"https://quorval.ai/api/v1/devices", false},
      {"https://quorval.ai/api/v1/harness/x", false},
      {"https://quorval.ai/api/v1/devices/poll?x", false},
      {"https://quorval.ai/api/v1/devices/poll#x", false},
      {"https://u@quorval.ai/api/v1/devices/poll", false},
      {"ws://quorval.ai/api/v1/devices/connect", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_credential_address(url(c.address), false).has_value(), c.ok) << c.address;
  }
}

TEST(ServiceAddress, RelayPath) {
  auto base = url("https://quorval.ai:8443/");
  EXPECT_EQ(check_relay_path(base, "/api/v1/harness/sessions/ab-C_9/chrome/relay", false).value(),
            "wss://quorval.ai:8443/api/v1/harness/sessions/ab-C_9/chrome/relay");
  EXPECT_EQ(
      check_relay_path(url("http://localhost:1/"), "/api/v1/harness/sessions/s/chrome/relay", true).value(),
      "ws://localhost:1/api/v1/harness/sessions/s/chrome/relay");
  for (const char* bad :
       {"/api/v1/harness/sessions//chrome/relay", "/api/v1/harness/sessions/a.b/chrome/relay",
        "/api/v1/harness/sessions/ab/chrome/relay/x", "/api/v1/harness/sessions/ab/chrome/relay?x",
        "/api/v1/harness/sessions/a/b/chrome/relay",
        "//evil.example/api/v1/harness/sessions/a/chrome/relay"}) {
    auto r = check_relay_path(base, bad, false);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "The relay path from the server is not a Quorval relay.") << bad;
  }
}

TEST(ServiceAddress, UtcCivilTime) {
  using namespace std::chrono;
  auto at = [](sys_seconds s, milliseconds extra = {}) {
    return core::WallTime(duration_cast<system_clock::duration>(s.time_since_epoch() + extra));
  };
  EXPECT_EQ(utc_civil_time(at(sys_days{year{2000} / 2 / 29})), "2000-02-29T00:00:00Z");
  EXPECT_EQ(utc_civil_time(at(sys_seconds{}, 1900ms)), "1970-01-01T00:00:01Z");
  EXPECT_EQ(utc_civil_time(at(sys_seconds{seconds{-5}})), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utc_civil_time(at(sys_days{year{2024} / 3 / 9} + hours{7} + minutes{5} + seconds{2})),
            "2024-03-09T07:05:02Z");
  EXPECT_EQ(utc_civil_time(at(sys_days{year{2100} / 12 / 31} + hours{23} + minutes{59} + seconds{59})),
            "2100-12-31T23:59:59Z");
}

}  // namespace
}  // namespace quorval::worker
