#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/csp.h"

namespace quorval::config {

// One file of the web interface as the build embedded it: its absolute URL path, its bytes
// compressed with Brotli, and its size before compression.
struct EmbeddedAsset {
  std::string_view path;
  std::string_view compressed;
  std::size_t plain_size = 0;
};

// The web interface as carried in the program: the asset table (sorted by path, bytewise) and the
// script-hash table of its pages.
struct EmbeddedAssets {
  std::span<const EmbeddedAsset> table;
  ScriptHashes hashes;

  // The entry for exactly `path`, or nullptr.
  const EmbeddedAsset* find(std::string_view path) const;
};

// The assets compiled into this program (from the web interface's build when it was present at
// build time, else the program's own start page), with the hash table for the shell's inline
// scripts.
EmbeddedAssets embedded_assets();

// Which folder of the source tree the compiled-in assets were taken from ("quorval-desktop/ui/dist"
// or "quorval-desktop/src/config/startpage").
std::string_view embedded_assets_origin();

// The reply to one request of the shell's asset scheme.
struct AssetResponse {
  int status = 200;
  std::string mime;
  std::map<std::string, std::string> headers;
  std::string body;  // bytes
};

// The content type served for a path, chosen by its extension.
std::string_view mime_type_for(std::string_view path);

// Answers a request for `path` (a URL path; a query or fragment is ignored): a trailing "/" is
// removed, the path is looked up, then the path + "/index.html"; a miss answers "/index.html" so that
// every client-side route loads the page. HTML replies carry the page's content-security policy.
// Fails with 404 only when the table has no "/index.html", with 500 when stored bytes do not
// decompress.
AssetResponse serve_asset(const EmbeddedAssets& assets, const ContentSecurityPolicy& policy,
                          std::string_view path, const PageNonces& nonces = {});

// The plain bytes of one asset, or nothing when the stored bytes are damaged.
std::optional<std::string> decompress_asset(const EmbeddedAsset& asset);

namespace detail {
// Filled in by the generated table.
extern const EmbeddedAsset kEmbeddedAssetTable[];
extern const std::size_t kEmbeddedAssetCount;
extern const char kEmbeddedAssetOrigin[];
}  // namespace detail

}  // namespace quorval::config
