#include "documents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <memory>
#include <optional>

#include <leptonica/allheaders.h>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>
#include <tesseract/baseapi.h>

namespace quorval::native {

namespace {

// PDF pages without text are rendered at this resolution for recognition; 300 dpi is where
// Tesseract's models are trained.
constexpr double kRenderDpi = 300.0;

std::unexpected<std::string> fail(std::string_view s) {
  return std::unexpected(std::string(s));
}

// The whole file, read from one descriptor that does not follow a link; regular files only.
std::expected<std::vector<char>, std::string> read_document_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail("The document could not be read.");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail("The document could not be read.");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxDocumentBytes)
    return fail("The document is too large to read.");
  std::vector<char> bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("The document could not be read.");
    if (n == 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
    if (bytes.size() > kMaxDocumentBytes) return fail("The document is too large to read.");
  }
  return bytes;
}

bool is_pdf(const std::vector<char>& bytes) {
  static constexpr std::string_view kMagic = "%PDF-";
  return bytes.size() >= kMagic.size() && std::string_view(bytes.data(), kMagic.size()) == kMagic;
}

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

struct PixDeleter {
  void operator()(Pix* p) const { pixDestroy(&p); }
};
using PixPtr = std::unique_ptr<Pix, PixDeleter>;

class Recogniser {
 public:
  bool start() {
    if (started_) return ok_;
    started_ = true;
    ok_ = api_.Init(nullptr, std::string(kOcrLanguage).c_str(), tesseract::OEM_LSTM_ONLY) == 0;
    if (ok_) api_.SetPageSegMode(tesseract::PSM_AUTO);
    return ok_;
  }
  ~Recogniser() {
    if (started_) api_.End();
  }
  // The text of one greyscale picture, or none when recognition failed.
  std::optional<std::string> read(Pix* pix, int dpi) {
    if (!start()) return std::nullopt;
    api_.SetImage(pix);
    if (dpi > 0) api_.SetSourceResolution(dpi);
    std::unique_ptr<char[]> text(api_.GetUTF8Text());
    api_.Clear();
    if (!text) return std::nullopt;
    return std::string(text.get());
  }

 private:
  tesseract::TessBaseAPI api_;
  bool started_ = false;
  bool ok_ = false;
};

// A rendered page as an 8-bit grey picture (poppler renders 32-bit BGRA).
PixPtr grey_of(const poppler::image& img) {
  const int w = img.width(), h = img.height();
  if (w <= 0 || h <= 0 || img.format() != poppler::image::format_argb32) return nullptr;
  PixPtr pix(pixCreate(w, h, 8));
  if (!pix) return nullptr;
  const char* data = img.const_data();
  const int stride = img.bytes_per_row();
  l_uint32* out = pixGetData(pix.get());
  const l_int32 wpl = pixGetWpl(pix.get());
  for (int y = 0; y < h; ++y) {
    const auto* row = reinterpret_cast<const unsigned char*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    l_uint32* line = out + static_cast<std::ptrdiff_t>(y) * wpl;
    for (int x = 0; x < w; ++x) {
      const unsigned b = row[4 * x], g = row[4 * x + 1], r = row[4 * x + 2];
      SET_DATA_BYTE(line, x, (r * 299 + g * 587 + b * 114) / 1000);
    }
  }
  return pix;
}

void silence_poppler() {
  poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
}

struct Extracted {
  std::string text;
  std::size_t pages = 1;
  bool cut = false;
};

// Page by page, separated by a form feed; recognition for a page without text when `ocr` is
// "always", or when it is "fallback" and the page's text layer is empty.
enum class PageOcr { never, fallback, always };

std::expected<Extracted, std::string> read_pdf(const std::vector<char>& bytes, PageOcr ocr,
                                               std::size_t max_chars,
                                               std::chrono::steady_clock::time_point deadline) {
  silence_poppler();
  // load_from_raw_data keeps a pointer to the bytes; they outlive the document here.
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!doc) return fail("The PDF could not be opened.");
  if (doc->is_locked()) return fail("The PDF is protected by a password.");
  Extracted out;
  const int count = doc->pages();
  out.pages = count > 0 ? static_cast<std::size_t>(count) : 1;
  Recogniser recogniser;
  poppler::page_renderer renderer;
  renderer.set_image_format(poppler::image::format_argb32);
  std::string all;
  std::size_t chars = 0;
  for (int i = 0; i < count; ++i) {
    if (std::chrono::steady_clock::now() >= deadline) {
      out.cut = true;
      break;
    }
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    std::string text;
    if (page) {
      const auto utf8 = page->text().to_utf8();
      text.assign(utf8.begin(), utf8.end());
      // Poppler ends a page with its own form feed; pages are joined with exactly one below.
      std::erase(text, '\f');
      if (ocr == PageOcr::always || (ocr == PageOcr::fallback && blank(text))) {
        const poppler::image img = renderer.render_page(page.get(), kRenderDpi, kRenderDpi);
        if (auto pix = grey_of(img)) {
          if (auto seen = recogniser.read(pix.get(), static_cast<int>(kRenderDpi))) {
            text = std::move(*seen);
          } else if (ocr == PageOcr::always) {
            return fail("Text recognition is not available on this computer.");
          }
        }
      }
    }
    if (i > 0) all += '\f';
    all += valid_utf8(text);
    for (unsigned char c : text) chars += (c & 0xc0) != 0x80;
    if (chars > max_chars) break;  // enough: the cut below marks it
  }
  bool cut = false;
  out.text = cut_chars(all, max_chars, cut);
  out.cut = out.cut || cut;
  return out;
}

std::expected<Extracted, std::string> read_image(const std::vector<char>& bytes, std::size_t max_chars) {
  l_int32 format = 0, w = 0, h = 0;
  const auto* data = reinterpret_cast<const l_uint8*>(bytes.data());
  if (pixReadHeaderMem(data, bytes.size(), &format, &w, &h, nullptr, nullptr, nullptr) != 0 || w <= 0 ||
      h <= 0) {
    return fail("The image could not be decoded.");
  }
  if (static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) > kMaxImagePixels) {
    return fail("The image is too large to read.");
  }
  PixPtr pix(pixReadMem(data, bytes.size()));
  if (!pix) return fail("The image could not be decoded.");
  const int dpi = pixGetXRes(pix.get()) > 0 ? 0 : 300;  // no resolution recorded: assume a scan
  Recogniser recogniser;
  auto text = recogniser.read(pix.get(), dpi);
  if (!text) return fail("Text recognition is not available on this computer.");
  if (blank(*text)) return fail("No text could be recognised in the image.");
  Extracted out;
  bool cut = false;
  out.text = cut_chars(valid_utf8(*text), max_chars, cut);
  out.cut = cut;
  return out;
}

}  // namespace

namespace {

// Set by the file reader below; tesseract takes the reader as a plain function pointer.
thread_local std::string probed_model_path;

bool note_model_path(const char* filename, std::vector<char>*) {
  probed_model_path = filename ? filename : "";
  return false;  // refused: the model is not parsed
}

// A model file begins with the number of its parts and a table of their offsets, -1 for a part it
// does not carry; the neural recogniser the helper runs is part 17.
bool carries_lstm_model(const std::string& path) {
  constexpr std::uint32_t kMaxParts = 1000;
  constexpr std::uint32_t kLstmPart = 17;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  unsigned char head[4 + 8 * (kLstmPart + 1)];
  if (::pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return false;
  auto number = [&](std::size_t at, std::size_t width, bool big) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{head[at + (big ? width - 1 - i : i)]} << (8 * i);
    return v;
  };
  // A count too large to be one is a file written on a machine of the other byte order.
  bool big = false;
  auto parts = number(0, 4, false);
  if (parts > kMaxParts) {
    big = true;
    parts = number(0, 4, true);
  }
  if (parts <= kLstmPart || parts > kMaxParts) return false;
  const auto offset = static_cast<std::int64_t>(number(4 + 8 * kLstmPart, 8, big));
  const auto table_end = static_cast<std::int64_t>(4 + 8 * parts);
  return offset >= table_end && offset < static_cast<std::int64_t>(st.st_size);
}

}  // namespace

// Asked every minute by the program, so it must not load the model (a few hundred milliseconds of
// CPU): tesseract's own search for the file (TESSDATA_PREFIX, then its built-in folder) is run with
// a reader that only notes the name, and the file found must carry the recogniser OCR uses.
bool ocr_available() {
  probed_model_path.clear();
  {
    tesseract::TessBaseAPI api;
    // The refused read is no error worth a line on standard error.
    (void)api.SetVariable("debug_file", "/dev/null");
    (void)api.Init(nullptr, 0, std::string(kOcrLanguage).c_str(), tesseract::OEM_LSTM_ONLY, nullptr, 0,
                   nullptr, nullptr, false, note_model_path);
    api.End();
  }
  return !probed_model_path.empty() && carries_lstm_model(probed_model_path);
}

json document_reply(const json& request, std::chrono::steady_clock::time_point deadline) {
  const std::string operation = request.value("operation", std::string());
  const auto path_it = request.find("path");
  if (path_it == request.end() || !path_it->is_string() || path_it->get<std::string>().empty()) {
    return failure("The document request names no file.");
  }
  std::size_t max_chars = kMaxDocumentChars;
  if (auto m = request.find("max_chars"); m != request.end() && !m->is_null()) {
    if (!m->is_number_unsigned()) return failure("The document request is malformed.");
    max_chars = std::clamp<std::size_t>(m->get<std::size_t>(), 1, kMaxDocumentChars);
  }
  const auto fb = request.find("ocr_fallback");
  const bool ocr_fallback = fb != request.end() && fb->is_boolean() && fb->get<bool>();

  auto bytes = read_document_file(path_it->get<std::string>());
  if (!bytes) return failure(bytes.error());
  std::expected<Extracted, std::string> got;
  if (is_pdf(*bytes)) {
    const PageOcr ocr = operation == "ocr_file" ? PageOcr::always
                        : ocr_fallback          ? PageOcr::fallback
                                                : PageOcr::never;
    got = read_pdf(*bytes, ocr, max_chars, deadline);
  } else if (operation == "ocr_file") {
    got = read_image(*bytes, max_chars);
  } else {
    return failure("The document is not a PDF.");
  }
  if (!got) return failure(got.error());
  return success({{"pages", got->pages}, {"text", std::move(got->text)}, {"truncated", got->cut}});
}

}  // namespace quorval::native
