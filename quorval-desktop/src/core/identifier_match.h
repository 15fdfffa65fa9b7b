#pragma once

// Whether a patient's identifiers are shown in a text, by one rule for the program and the native
// helper: both the look that verifies them and the act that relies on them ask it.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::core {

// Lower-cased runs of letters and digits (Unicode), in order.
std::vector<std::string> text_tokens(std::string_view text);

// Identifiers shorter than this (in letters and digits) are too easily found by chance to tie a
// screen to a patient: "A" or "12" is on most screens.
inline constexpr std::size_t kMinIdentifierChars = 4;

// One text, asked about one identifier value at a time: a value shows when it is long enough, its
// tokens occur as one run in the text, and it is not the same value as one that already showed
// ("12345" and "MRN 12345" are one value).
class IdentifierMatch {
 public:
  explicit IdentifierMatch(std::string_view text);
  bool shows(std::string_view value);
  // How many distinct values have shown so far.
  std::size_t shown() const { return seen_.size(); }

 private:
  std::vector<std::string> text_;
  std::vector<std::vector<std::string>> seen_;
};

}  // namespace quorval::core
