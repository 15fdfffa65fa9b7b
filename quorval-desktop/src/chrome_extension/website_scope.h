#pragma once

#include <string>
#include <vector>

namespace quorval::chrome_extension {

inline constexpr std::size_t kMaxWebsiteScope = 12;

// True for 1 to 12 entries, each an http or https address that is exactly its own origin (no path,
// query, fragment or trailing "/"), with no user name and no password.
bool check_website_scope(const std::vector<std::string>& origins);

}  // namespace quorval::chrome_extension
