#pragma once

// Decoding of the content codings the HTTP client asks for (gzip, deflate, br). A coding the
// client did not ask for is refused, and the decoded size has a cap checked while decoding, so a
// small body that expands without bound (a decompression bomb) stops at the cap, not in memory.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/net_error.h"

namespace quorval::core {

enum class ContentCoding { identity, gzip, deflate, br };

// The value of Accept-Encoding for the codings below.
inline constexpr std::string_view kAcceptedCodings = "gzip, deflate, br";

// Reads a Content-Encoding field (nullopt: none). One coding only; "identity" or an empty value is
// no coding. Anything else fails with `protocol`.
std::expected<ContentCoding, NetError> content_coding(std::optional<std::string_view> field);

using DecodedSink = std::function<std::expected<void, NetError>(std::string_view piece)>;

// One body's decoder. Feed it the body as it arrives; it hands the decoded bytes on in pieces of a
// bounded size. Not thread-safe (one exchange owns it).
class BodyDecoder {
 public:
  virtual ~BodyDecoder() = default;
  // Fails with `too_large` once more than `max_decoded` bytes came out, with `protocol` on a body
  // that is not valid in its coding or that goes on after its end, or with the sink's error.
  virtual std::expected<void, NetError> feed(std::string_view encoded, const DecodedSink& sink) = 0;
  // After the last byte: fails with `protocol` when the coded stream did not end.
  virtual std::expected<void, NetError> finish() = 0;

  // nullptr for identity.
  static std::unique_ptr<BodyDecoder> create(ContentCoding coding, std::size_t max_decoded);
};

}  // namespace quorval::core
