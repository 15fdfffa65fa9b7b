#pragma once

// Pieces of the scriptable `quorval-native` stand-in, kept apart so each stays small.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace fake_native {

using json = nlohmann::json;

// The screen of screen mode: answers observe, capture and context, and changes under act.
json screen_observation(const json& screen);
// Applies one act request to the screen (changing it on success) and gives the reply.
json screen_act(json& screen, const json& request);
// 64 hexadecimal digits that change with the screen's revision.
std::string screen_hash(const json& screen);

// Documents: the text of a tiny uncompressed PDF, and the "recognised" text of an image.
struct PdfText {
  std::string text;
  std::size_t pages = 0;
};
PdfText pdf_text(std::string_view file);
// The text stored in a PNG's "quorval-ocr" text chunk; empty when there is none.
std::string png_ocr_text(std::string_view file);
// Handles "pdf_text" and "ocr_file" requests; `ocr_default` is the scenario's text for images that
// carry none.
json document_reply(const json& request, const json& scenario);

// Fixture makers.
std::string make_pdf(const std::vector<std::string>& pages);
std::string make_png(std::string_view ocr_text);

// The first `max_chars` characters of UTF-8 text; sets `cut` when something was dropped.
std::string cut_chars(std::string_view text, std::size_t max_chars, bool& cut);

}  // namespace fake_native
