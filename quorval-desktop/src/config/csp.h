#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/settings.h"

namespace quorval::config {

// A content-security policy: directive name → its sources, one space between sources, in the
// order the directives were declared.
struct ContentSecurityPolicy {
  std::vector<std::pair<std::string, std::string>> directives;

  // The sources of `name`, or nullptr when the policy has no such directive.
  const std::string* find(std::string_view name) const;
};

// The policy of every page the program serves. The outside hosts come from `settings`; only a
// development build adds its development servers on this computer.
ContentSecurityPolicy content_security_policy(const Settings& settings, bool development_build = false);

// Hashes of inline scripts that a page may run without a nonce: sources of the form
// "'sha256-<44 Base64 characters>'".
struct ScriptHashes {
  std::vector<std::string> global;                           // added to every HTML page
  std::map<std::string, std::vector<std::string>> per_page;  // asset path → the page's own hashes
};

// The CSP source that allows exactly `script` to run inline.
std::string script_hash_source(std::string_view script);

// The hash table of the embedded pages. `shell_inline_scripts` are the scripts the shell itself
// places inline in pages; none of the embedded pages carries an inline script of its own.
ScriptHashes script_hashes(const std::vector<std::string>& shell_inline_scripts);

// Nonces the shell generated for one reply; an empty one is not added.
struct PageNonces {
  std::string script;
  std::string style;
};

// The header value of `policy` for the HTML page `page_path`: the global and the page's own script
// hashes, then the script nonce, are appended to `script-src`, the style nonce to `style-src`;
// directives are joined with "; ".
std::string policy_header_for_page(const ContentSecurityPolicy& policy, const ScriptHashes& hashes,
                                   std::string_view page_path, const PageNonces& nonces = {});

// A fresh random nonce (Base64 of 16 random bytes) for a `'nonce-…'` source.
std::string make_nonce();

}  // namespace quorval::config
