#include "config/assets.h"

#include <algorithm>
#include <array>
#include <optional>

#include <brotli/decode.h>

#include "core/logging.h"

namespace quorval::config {
namespace {

constexpr std::string_view kIndexPage = "/index.html";

struct MimeEntry {
  std::string_view extension;
  std::string_view mime;
};

constexpr std::array kMimeTypes = {
    MimeEntry{".html", "text/html"},
    MimeEntry{".htm", "text/html"},
    MimeEntry{".js", "text/javascript"},
    MimeEntry{".mjs", "text/javascript"},
    MimeEntry{".css", "text/css"},
    MimeEntry{".json", "application/json"},
    MimeEntry{".map", "application/json"},
    MimeEntry{".webmanifest", "application/manifest+json"},
    MimeEntry{".svg", "image/svg+xml"},
    MimeEntry{".png", "image/png"},
    MimeEntry{".jpg", "image/jpeg"},
    MimeEntry{".jpeg", "image/jpeg"},
    MimeEntry{".gif", "image/gif"},
    MimeEntry{".webp", "image/webp"},
    MimeEntry{".ico", "image/vnd.microsoft.icon"},
    MimeEntry{".woff2", "font/woff2"},
    MimeEntry{".woff", "font/woff"},
    MimeEntry{".ttf", "font/ttf"},
    MimeEntry{".otf", "font/otf"},
    MimeEntry{".wasm", "application/wasm"},
    MimeEntry{".txt", "text/plain"},
    MimeEntry{".mp3", "audio/mpeg"},
    MimeEntry{".wav", "audio/wav"},
};

bool is_html(std::string_view mime) {
  return mime == "text/html";
}

}  // namespace

const EmbeddedAsset* EmbeddedAssets::find(std::string_view path) const {
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  if (it == table.end() || it->path != path) return nullptr;
  return &*it;
}

EmbeddedAssets embedded_assets() {
  // The shell injects its bridge as a user script, outside the page's policy, so it places no
  // script inline and the global list stays empty.
  return EmbeddedAssets{std::span(detail::kEmbeddedAssetTable, detail::kEmbeddedAssetCount),
                        script_hashes({})};
}

std::string_view embedded_assets_origin() {
  return detail::kEmbeddedAssetOrigin;
}

std::string_view mime_type_for(std::string_view path) {
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    auto extension = name.substr(dot);
    for (const auto& entry : kMimeTypes) {
      if (std::equal(extension.begin(), extension.end(), entry.extension.begin(), entry.extension.end(),
                     [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; })) {
        return entry.mime;
      }
    }
  }
  return "application/octet-stream";
}

std::optional<std::string> decompress_asset(const EmbeddedAsset& asset) {
  std::string plain(asset.plain_size, '\0');
  std::size_t decoded = plain.size();
  auto result = BrotliDecoderDecompress(asset.compressed.size(),
                                        reinterpret_cast<const std::uint8_t*>(asset.compressed.data()),
                                        &decoded, reinterpret_cast<std::uint8_t*>(plain.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.plain_size) return std::nullopt;
  return plain;
}

AssetResponse serve_asset(const EmbeddedAssets& assets, const ContentSecurityPolicy& policy,
                          std::string_view path, const PageNonces& nonces) {
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  std::string wanted = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
  if (wanted.ends_with('/')) wanted.pop_back();

  const EmbeddedAsset* asset = assets.find(wanted);
  if (asset == nullptr) asset = assets.find(wanted + std::string(kIndexPage));
  if (asset == nullptr) {
    core::logger("quorval_desktop_lib::config::assets")
        ->debug("asset {} not found; answering {}", wanted, kIndexPage);
    asset = assets.find(kIndexPage);
  }
  if (asset == nullptr) return AssetResponse{.status = 404, .mime = "text/plain"};

  auto body = decompress_asset(*asset);
  if (!body) {
    core::logger("quorval_desktop_lib::config::assets")->error("asset {} does not decompress", asset->path);
    return AssetResponse{.status = 500, .mime = "text/plain"};
  }
  AssetResponse response{
      .status = 200, .mime = std::string(mime_type_for(asset->path)), .body = std::move(*body)};
  if (is_html(response.mime)) {
    response.headers["Content-Security-Policy"] =
        policy_header_for_page(policy, assets.hashes, asset->path, nonces);
  }
  return response;
}

}  // namespace quorval::config
