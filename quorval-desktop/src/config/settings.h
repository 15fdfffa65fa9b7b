#pragma once

// The product's built-in addresses and keys. Everything that names an outside host or a key lives
// here, so a different deployment changes one file; code elsewhere takes a `Settings` and never
// spells these values itself.

#include <optional>
#include <string>
#include <string_view>

namespace quorval::config {

// The service's base address: scheme and host, no path and no trailing "/".
inline constexpr std::string_view kServiceBaseUrl = "https://api.quorval.ai";
// The product's own domain; the service and its companions live on it or its subdomains.
inline constexpr std::string_view kProductDomain = "quorval.ai";
// The speech-to-text service that pages reach directly.
inline constexpr std::string_view kDeepgramApiHost = "api.deepgram.com";
// Google's OAuth 2.0 token end point, called by the sign-in page.
inline constexpr std::string_view kGoogleOauthTokenHost = "oauth2.googleapis.com";
// Google's OAuth 2.0 token end point, where the loopback sign-in trades its code for a token.
inline constexpr std::string_view kOauthTokenEndpoint = "https://oauth2.googleapis.com/token";
// Base64 of the minisign public-key file (comment line and key line) that update packages are
// signed against. Only the public half is part of the program.
inline constexpr std::string_view kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMEE1RUU2RDY3QkFBNzY4NgpSV1NHZHFwNzF1WmVDakl5WVlJ"
    "eDVtblRubEptTE45M2gxd3F3YTVGWVRqQ3pQNmFIUGVKejNzcgo=";

struct Settings {
  std::string service_base_url;  // "https://host[:port]", no trailing "/" ("http" only on loopback)
  // A service on this computer (a stand-in): plain http to it is allowed and the device link's
  // loopback rule is on.
  bool service_is_loopback = false;
  // PEM authorities trusted for the service's address only (a loopback service alone has one).
  std::optional<std::string> service_ca_pem;
  std::string product_domain;
  std::string deepgram_api_host;
  std::string google_oauth_token_host;
  std::string update_public_key;     // Base64 of a minisign public-key file
  std::string oauth_token_endpoint;  // HTTPS address of the token end point (path "/token")

  // The host part of `service_base_url` ("api.quorval.ai"), or empty when it does not parse.
  std::string service_host() const;
};

// The settings the shipped program runs with.
Settings product_settings();

}  // namespace quorval::config
