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
inline constexpr std::uint64_t kMaxImagePixels = 40'000'000;
inline constexpr std::uint64_t kMaxImageBytes = 160'000'000;
// A page is recognised at 300 dpi unless that gives more pixels than this; then it is scaled down.
inline constexpr std::uint64_t kMaxRenderPixels = 40'000'000;
inline constexpr int kMaxRenderSide = 30000;
inline constexpr std::uint64_t kRenderBandPixels = 10'000'000;
// More objects than any document we read holds; poppler would size its tables from the claim.
inline constexpr std::uint64_t kMaxPdfObjects = 2'000'000;
inline constexpr std::string_view kOcrLanguage = "eng";

// Handles "pdf_text" and "ocr_file" ({path, max_chars, ocr_fallback}); the reply as it is sent.
// Work stops at `deadline`: what was read by then comes back marked truncated.
json document_reply(const json& request, std::chrono::steady_clock::time_point deadline);

}  // namespace quorval::native
