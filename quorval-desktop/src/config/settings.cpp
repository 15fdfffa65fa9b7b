#include "config/settings.h"

#include <boost/url/parse.hpp>

namespace quorval::config {

std::string Settings::service_host() const {
  auto url = boost::urls::parse_absolute_uri(service_base_url);
  if (!url) return {};
  return std::string(url->encoded_host());
}

Settings product_settings() {
  return Settings{
      .service_base_url = std::string(kServiceBaseUrl),
      .product_domain = std::string(kProductDomain),
      .deepgram_api_host = std::string(kDeepgramApiHost),
      .google_oauth_token_host = std::string(kGoogleOauthTokenHost),
      .update_public_key = std::string(kUpdatePublicKey),
      .oauth_token_endpoint = std::string(kOauthTokenEndpoint),
  };
}

}  // namespace quorval::config
