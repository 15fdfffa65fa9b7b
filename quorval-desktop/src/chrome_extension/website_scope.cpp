#include "chrome_extension/website_scope.h"

#include "core/url.h"

namespace quorval::chrome_extension {

bool check_website_scope(const std::vector<std::string>& origins) {
  if (origins.empty() || origins.size() > kMaxWebsiteScope) return false;
  for (const auto& origin : origins) {
    if (!core::is_canonical_web_origin(origin)) return false;
  }
  return true;
}

}  // namespace quorval::chrome_extension
