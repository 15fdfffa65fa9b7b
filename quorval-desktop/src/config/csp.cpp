#include "config/csp.h"

#include <array>

#include <sodium.h>

namespace quorval::config {
namespace {

std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

void append_source(std::string& sources, std::string_view source) {
  if (!sources.empty()) sources += ' ';
  sources += source;
}

}  // namespace

const std::string* ContentSecurityPolicy::find(std::string_view name) const {
  for (const auto& [directive, sources] : directives) {
    if (directive == name) return &sources;
  }
  return nullptr;
}

ContentSecurityPolicy content_security_policy(const Settings& settings, bool development_build) {
  // Exactly the service's own origin (with its port when it has one), for HTTP and WebSocket alike.
  const std::string& service = settings.service_base_url;
  std::string connect = "'self' ipc: http://ipc.localhost";
  // The development servers' ports are anyone's on a user's computer: a release never lets the page
  // reach them, or another local user listening there would hear it and answer it.
  if (development_build)
    append_source(connect,
                  "ws://localhost:1420 ws://localhost:1421 http://localhost:8000 ws://localhost:8000 "
                  "http://localhost:8001 ws://localhost:8001 http://127.0.0.1:8001 ws://127.0.0.1:8001 "
                  "http://localhost:8004 ws://localhost:8004 http://localhost:48010 ws://localhost:48010");
  // No socket origin: the pages' sockets are the program's (plugin:websocket), which checks whose
  // listener it reached; a socket of the engine's own would go to whoever holds the address.
  for (const auto& source :
       {service, "https://" + settings.deepgram_api_host, "https://" + settings.google_oauth_token_host}) {
    append_source(connect, source);
  }
  return ContentSecurityPolicy{{
      {"default-src", "'self' ipc: http://ipc.localhost"},
      {"connect-src", std::move(connect)},
      {"font-src", "'self' data:"},
      {"img-src", "'self' data: blob:"},
      {"script-src", "'self' blob:"},
      {"style-src", "'self' 'unsafe-inline'"},
      {"worker-src", "'self' blob:"},
  }};
}

std::string script_hash_source(std::string_view script) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(script.data()), script.size());
  return "'sha256-" + base64(digest.data(), digest.size()) + "'";
}

ScriptHashes script_hashes(const std::vector<std::string>& shell_inline_scripts) {
  ScriptHashes hashes;
  for (const auto& script : shell_inline_scripts) hashes.global.push_back(script_hash_source(script));
  hashes.per_page["/index.html"] = {};
  return hashes;
}

std::string policy_header_for_page(const ContentSecurityPolicy& policy, const ScriptHashes& hashes,
                                   std::string_view page_path, const PageNonces& nonces) {
  std::string header;
  for (const auto& [directive, declared] : policy.directives) {
    std::string sources = declared;
    if (directive == "script-src") {
      for (const auto& h : hashes.global) append_source(sources, h);
      if (auto page = hashes.per_page.find(std::string(page_path)); page != hashes.per_page.end()) {
        for (const auto& h : page->second) append_source(sources, h);
      }
      if (!nonces.script.empty()) append_source(sources, "'nonce-" + nonces.script + "'");
    } else if (directive == "style-src") {
      if (!nonces.style.empty()) append_source(sources, "'nonce-" + nonces.style + "'");
    }
    if (!header.empty()) header += "; ";
    header += directive + " " + sources;
  }
  return header;
}

std::string make_nonce() {
  [[maybe_unused]] static const int sodium = sodium_init();
  std::array<unsigned char, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  return base64(bytes.data(), bytes.size());
}

}  // namespace quorval::config
