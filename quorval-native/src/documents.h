#pragma once

// Document reading: the text layer of a PDF page by page (poppler), and text recognition (Tesseract)
// for images and for PDF pages without a text layer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol.h"

namespace quorval::native {

inline constexpr std::size_t kMaxDocumentChars = 200000;
inline constexpr std::uint64_t kMaxDocumentBytes = 104857600;
// Larger images are refused rather than decoded: a tiny file may claim an enormous canvas.
inline constexpr std::uint64_t kMaxImagePixels = 100'000'000;
inline constexpr std::string_view kOcrLanguage = "eng";

// Handles "pdf_text" and "ocr_file" ({path, max_chars, ocr_fallback}); the reply as it is sent.
// Work stops at `deadline`: what was read by then comes back marked truncated.
json document_reply(const json& request, std::chrono::steady_clock::time_point deadline);

// Whether recognition works here: Tesseract starts with the language data installed.
bool ocr_available();

}  // namespace quorval::native
