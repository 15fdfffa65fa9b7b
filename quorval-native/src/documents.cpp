#include "documents.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <leptonica/allheaders.h>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>

#include "core/unicode.h"
#include "paths.h"

namespace quorval::native {

namespace {

// PDF pages without text are rendered at this resolution for recognition; 300 dpi is where
// Tesseract's models are trained.
constexpr double kRenderDpi = 300.0;

std::unexpected<std::string> fail(std::string_view s) {
  return std::unexpected(std::string(s));
}

// The whole file, read from one descriptor opened without following any link; regular files only.
std::expected<std::vector<char>, std::string> read_document_file(const std::string& path) {
  auto opened = open_regular_file(path);
  if (!opened) {
    return fail(opened.error() == OpenError::invalid_path ? "The document path is not valid."
                                                          : "The document could not be read.");
  }
  const int fd = *opened;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail("The document could not be read.");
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

// Poppler sizes its table of objects from what the file declares (a cross-reference section's
// count, the trailer's /Size, an /Index, or when it rebuilds a broken table the largest "N G obj"),
// before it reads a single entry: a few hundred bytes can claim tens of millions of objects. Every
// such number is read here first.
bool declares_too_many_objects(std::string_view pdf) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto space = [](char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0';
  };
  // The integer starting at `at` (after white space), or none; `at` moves past it.
  const auto integer = [&](std::size_t& at) -> std::optional<std::uint64_t> {
    while (at < pdf.size() && space(pdf[at])) ++at;
    if (at >= pdf.size() || !digit(pdf[at])) return std::nullopt;
    std::uint64_t v = 0;
    while (at < pdf.size() && digit(pdf[at])) {
      v = std::min<std::uint64_t>(v * 10 + static_cast<std::uint64_t>(pdf[at] - '0'), UINT64_C(1) << 40);
      ++at;
    }
    return v;
  };
  const auto too_many = [](std::uint64_t first, std::uint64_t count) {
    return first + count > kMaxPdfObjects;
  };
  for (std::size_t at = pdf.find("/Size"); at != std::string_view::npos; at = pdf.find("/Size", at)) {
    at += 5;
    if (auto n = integer(at); n && *n > kMaxPdfObjects) return true;
  }
  for (std::size_t at = pdf.find("/Index"); at != std::string_view::npos; at = pdf.find("/Index", at)) {
    at += 6;
    while (at < pdf.size() && space(pdf[at])) ++at;
    if (at >= pdf.size() || pdf[at] != '[') continue;
    ++at;
    for (;;) {
      auto first = integer(at);
      auto count = first ? integer(at) : std::nullopt;
      if (!count) break;
      if (too_many(*first, *count)) return true;
    }
  }
  for (std::size_t at = pdf.find("xref"); at != std::string_view::npos; at = pdf.find("xref", at)) {
    at += 4;
    // Subsection headers "first count", each followed by its entries "offset generation n|f".
    for (;;) {
      auto first = integer(at);
      auto count = first ? integer(at) : std::nullopt;
      if (!count) break;
      if (too_many(*first, *count)) return true;
      std::uint64_t seen = 0;
      for (; seen < *count; ++seen) {
        std::size_t probe = at;
        if (!integer(probe) || !integer(probe)) break;
        while (probe < pdf.size() && space(pdf[probe])) ++probe;
        if (probe >= pdf.size() || (pdf[probe] != 'n' && pdf[probe] != 'f')) break;
        at = probe + 1;
      }
      if (seen < *count) break;
    }
  }
  for (std::size_t at = pdf.find("obj"); at != std::string_view::npos; at = pdf.find("obj", at + 3)) {
    // Back over "N G " to the object number.
    std::size_t p = at;
    while (p > 0 && space(pdf[p - 1])) --p;
    while (p > 0 && digit(pdf[p - 1])) --p;
    while (p > 0 && space(pdf[p - 1])) --p;
    const std::size_t number_end = p;
    while (p > 0 && digit(pdf[p - 1])) --p;
    if (p == number_end) continue;
    std::size_t q = p;
    if (auto n = integer(q); n && *n >= kMaxPdfObjects) return true;
  }
  return false;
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

// Leptonica reports a picture it could not make (an allocation refused under the memory cap, deep
// inside Tesseract) only on its error stream, and recognition then goes on with an empty page: a
// failure that would read as a page without text. Its errors are counted instead.
thread_local int picture_errors = 0;

void note_picture_error(const char* message) {
  if (message && std::string_view(message).starts_with("Error")) ++picture_errors;
}

struct Recognised {
  std::string text;
  bool cut = false;     // the deadline came first: the words read until then
  bool broken = false;  // a picture could not be made on the way: nothing read can be trusted
};

constexpr std::string_view kNeedsMoreMemory = "The document needs more memory than can be used to read it.";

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
  // Why a picture gave no text: no recogniser here (its model does not load), or recognition of
  // this picture failed. Only the first is "not available on this computer".
  enum class Failure { unavailable, failed };

  // The text of one greyscale picture, or why there is none. Tesseract asks its monitor between
  // words whether to go on; past the deadline it stops and keeps the words it has.
  std::expected<Recognised, Failure> read(Pix* pix, int dpi, std::chrono::steady_clock::time_point deadline) {
    if (!start()) return std::unexpected(Failure::unavailable);
    api_.SetImage(pix);
    if (dpi > 0) api_.SetSourceResolution(dpi);
    tesseract::ETEXT_DESC monitor;
    monitor.cancel = [](void* until, int) {
      return std::chrono::steady_clock::now() >= *static_cast<std::chrono::steady_clock::time_point*>(until);
    };
    monitor.cancel_this = &deadline;
    Recognised out;
    picture_errors = 0;
    leptSetStderrHandler(note_picture_error);
    const int recognised = api_.Recognize(&monitor);
    leptSetStderrHandler(nullptr);
    if (picture_errors > 0) {
      api_.Clear();
      out.broken = true;
      return out;
    }
    if (recognised != 0) {
      if (std::chrono::steady_clock::now() < deadline) {
        api_.Clear();
        return std::unexpected(Failure::failed);
      }
      out.cut = true;
    }
    std::unique_ptr<char[]> text(api_.GetUTF8Text());
    api_.Clear();
    if (!text) {
      if (!out.cut) return std::unexpected(Failure::failed);
      return out;
    }
    out.text = text.get();
    return out;
  }

 private:
  tesseract::TessBaseAPI api_;
  bool started_ = false;
  bool ok_ = false;
};

// One rendered band (poppler renders 32-bit BGRA) written as grey into `pix` from row `top`.
void put_grey(const poppler::image& img, Pix* pix, int top) {
  const int w = std::min(img.width(), static_cast<int>(pixGetWidth(pix)));
  const int h = std::min(img.height(), static_cast<int>(pixGetHeight(pix)) - top);
  const char* data = img.const_data();
  const int stride = img.bytes_per_row();
  l_uint32* out = pixGetData(pix);
  const l_int32 wpl = pixGetWpl(pix);
  for (int y = 0; y < h; ++y) {
    const auto* row = reinterpret_cast<const unsigned char*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    l_uint32* line = out + static_cast<std::ptrdiff_t>(top + y) * wpl;
    for (int x = 0; x < w; ++x) {
      const unsigned b = row[4 * x], g = row[4 * x + 1], r = row[4 * x + 2];
      SET_DATA_BYTE(line, x, (r * 299 + g * 587 + b * 114) / 1000);
    }
  }
}

struct Rendered {
  PixPtr pix;
  int dpi = 0;
};

// The page as an 8-bit grey picture at 300 dpi, or scaled down so it holds at most kMaxRenderPixels
// (a page may claim to be thousands of inches wide). It is drawn in bands, so the colour picture
// poppler draws never holds more than a band.
std::optional<Rendered> render_grey(poppler::page_renderer& renderer, const poppler::page& page,
                                    std::chrono::steady_clock::time_point deadline) {
  const poppler::rectf box = page.page_rect(poppler::crop_box);
  double w_in = std::abs(box.width()) / 72.0, h_in = std::abs(box.height()) / 72.0;
  if (!(w_in > 0) || !(h_in > 0) || !std::isfinite(w_in) || !std::isfinite(h_in)) return std::nullopt;
  const auto turn = page.orientation();
  if (turn == poppler::page::landscape || turn == poppler::page::seascape) std::swap(w_in, h_in);
  double dpi = kRenderDpi;
  dpi = std::min(dpi, std::sqrt(static_cast<double>(kMaxRenderPixels) / (w_in * h_in)));
  dpi = std::min(dpi, static_cast<double>(kMaxRenderSide) / std::max(w_in, h_in));
  const int width = std::max(1, static_cast<int>(std::floor(w_in * dpi)));
  const int height = std::max(1, static_cast<int>(std::floor(h_in * dpi)));
  PixPtr pix(pixCreate(width, height, 8));
  if (!pix) return std::nullopt;
  pixSetAll(pix.get());  // white where poppler draws nothing
  const int band = std::max(1, static_cast<int>(kRenderBandPixels / static_cast<std::uint64_t>(width)));
  for (int top = 0; top < height; top += band) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    const poppler::image img =
        renderer.render_page(&page, dpi, dpi, 0, top, width, std::min(band, height - top));
    if (!img.is_valid() || img.format() != poppler::image::format_argb32) return std::nullopt;
    put_grey(img, pix.get(), top);
  }
  pixSetResolution(pix.get(), static_cast<l_int32>(std::lround(dpi)), static_cast<l_int32>(std::lround(dpi)));
  return Rendered{std::move(pix), std::max(1, static_cast<int>(std::lround(dpi)))};
}

void silence_poppler() {
  poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
}

// A page's text layer, gathered in a child process: poppler gathers a page whole, with no limit on
// what it holds or how long it takes, and a page can show hundreds of millions of characters. The
// child has the helper's memory cap of its own and is killed at the deadline; it sends at most the
// characters that can still be returned.
struct PageText {
  enum class End { read, deadline, memory, failed } end = End::failed;
  std::string text;
};

constexpr int kChildOverMemory = 3;

PageText page_text_apart(const poppler::page& page, std::size_t max_chars,
                         std::chrono::steady_clock::time_point deadline) {
  PageText out;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return out;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return out;
  }
  if (pid == 0) {
    // Never outlive the helper (its watchdog, or the program killing it).
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    ::close(fds[0]);
    // The reply on standard output is the parent's alone.
    ::signal(SIGABRT, SIG_DFL);
    watch_memory(kMaxHelperMemory, kChildOverMemory);
    const auto utf8 = page.text().to_utf8();
    bool cut = false;
    const std::string text = cut_chars(std::string_view(utf8.data(), utf8.size()), max_chars, cut);
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(1);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  bool late = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      late = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (late) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (late) {
    out.end = PageText::End::deadline;
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    out.end = PageText::End::read;
  } else if ((WIFEXITED(status) && WEXITSTATUS(status) == kChildOverMemory) ||
             (WIFSIGNALED(status) &&
              (WTERMSIG(status) == SIGABRT || WTERMSIG(status) == SIGKILL || WTERMSIG(status) == SIGSEGV))) {
    // Over the cap: our watch, an allocation refused under the address-space limit, or the kernel.
    out.end = PageText::End::memory;
  }
  return out;
}

struct Extracted {
  std::string text;
  std::size_t pages = 1;
  bool cut = false;
  // Pages (from 1) that needed recognition and could not be read: the text is not the document's
  // whole text, and the reply says which pages are missing from it.
  std::vector<std::size_t> unread_pages;
};

constexpr std::string_view kNoRecogniser = "Text recognition is not available on this computer.";

// Page by page, separated by a form feed; recognition for a page without text when `ocr` is
// "always", or when it is "fallback" and the page's text layer is empty.
enum class PageOcr { never, fallback, always };

std::expected<Extracted, std::string> read_pdf(const std::vector<char>& bytes, PageOcr ocr,
                                               std::size_t max_chars,
                                               std::chrono::steady_clock::time_point deadline) {
  if (declares_too_many_objects(std::string_view(bytes.data(), bytes.size())))
    return fail("The document is too large to read.");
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
  const auto past_deadline = [&] { return std::chrono::steady_clock::now() >= deadline; };
  for (int i = 0; i < count && chars <= max_chars; ++i) {
    if (past_deadline()) {
      out.cut = true;
      break;
    }
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    std::string text;
    if (page && ocr != PageOcr::always) {
      PageText layer = page_text_apart(*page, max_chars + 1 - chars, deadline);
      if (layer.end == PageText::End::memory) return fail(kNeedsMoreMemory);
      if (layer.end == PageText::End::failed) return fail("The PDF could not be read.");
      if (layer.end == PageText::End::deadline) {
        out.cut = true;
        break;
      }
      text = std::move(layer.text);
      // Poppler ends a page with its own form feed; pages are joined with exactly one below.
      std::erase(text, '\f');
    }
    if (ocr == PageOcr::always || (ocr == PageOcr::fallback && blank(text))) {
      bool unread = !page;
      if (page) {
        if (auto picture = render_grey(renderer, *page, deadline)) {
          auto seen = recogniser.read(picture->pix.get(), picture->dpi, deadline);
          if (seen) {
            if (seen->broken) return fail(kNeedsMoreMemory);
            text = std::move(seen->text);
            out.cut = out.cut || seen->cut;
          } else if (seen.error() == Recogniser::Failure::unavailable && ocr == PageOcr::always) {
            return fail(kNoRecogniser);
          } else {
            unread = true;
          }
        } else if (past_deadline()) {
          out.cut = true;
        } else {
          unread = true;
        }
      }
      // A page left unread is never passed off as a page without text.
      if (unread) out.unread_pages.push_back(static_cast<std::size_t>(i) + 1);
    }
    // Only what can still be returned is kept: a page may hold millions of characters.
    bool page_cut = false;
    text = cut_chars(core::to_utf8_lossy(text), max_chars + 1 - chars, page_cut);
    if (i > 0) all += '\f';
    all += text;
    for (unsigned char c : text) chars += (c & 0xc0) != 0x80;
    chars += i > 0;
    if (out.cut) break;
  }
  bool cut = false;
  out.text = cut_chars(all, max_chars, cut);
  out.cut = out.cut || cut;
  return out;
}

// What decoding the picture would take: leptonica holds colour as 32 bits a pixel and keeps up to
// 16 bits a sample otherwise.
std::uint64_t decoded_bytes(std::uint64_t w, std::uint64_t h, l_int32 bps, l_int32 spp) {
  const std::uint64_t sample_bytes = static_cast<std::uint64_t>(std::clamp(bps, 1, 16) + 7) / 8;
  const std::uint64_t pixel_bytes =
      spp >= 3 ? std::max<std::uint64_t>(4, sample_bytes * static_cast<std::uint64_t>(spp))
               : sample_bytes * static_cast<std::uint64_t>(std::max(spp, 1));
  return w * h * pixel_bytes;
}

std::expected<Extracted, std::string> read_image(const std::vector<char>& bytes, std::size_t max_chars,
                                                 std::chrono::steady_clock::time_point deadline) {
  l_int32 format = 0, w = 0, h = 0, bps = 0, spp = 0;
  const auto* data = reinterpret_cast<const l_uint8*>(bytes.data());
  if (pixReadHeaderMem(data, bytes.size(), &format, &w, &h, &bps, &spp, nullptr) != 0 || w <= 0 || h <= 0) {
    return fail("The image could not be decoded.");
  }
  const auto width = static_cast<std::uint64_t>(w), height = static_cast<std::uint64_t>(h);
  if (width * height > kMaxImagePixels || decoded_bytes(width, height, bps, spp) > kMaxImageBytes) {
    return fail("The image is too large to read.");
  }
  PixPtr decoded(pixReadMem(data, bytes.size()));
  if (!decoded) return fail("The image could not be decoded.");
  const int dpi = pixGetXRes(decoded.get()) > 0 ? 0 : 300;  // no resolution recorded: assume a scan
  // Recognition works on grey; the colour picture goes before Tesseract makes its own copies.
  PixPtr pix(pixGetDepth(decoded.get()) == 8 && !pixGetColormap(decoded.get())
                 ? pixClone(decoded.get())
                 : pixConvertTo8(decoded.get(), 0));
  decoded.reset();
  if (!pix) return fail("The image could not be decoded.");
  Recogniser recogniser;
  auto seen = recogniser.read(pix.get(), dpi, deadline);
  if (!seen && seen.error() == Recogniser::Failure::unavailable) return fail(kNoRecogniser);
  if (!seen) return fail("The text of the image could not be recognised.");
  if (seen->broken) return fail(kNeedsMoreMemory);
  if (blank(seen->text) && !seen->cut) return fail("No text could be recognised in the image.");
  Extracted out;
  bool cut = false;
  out.text = cut_chars(core::to_utf8_lossy(seen->text), max_chars, cut);
  out.cut = cut || seen->cut;
  return out;
}

}  // namespace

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
    got = read_image(*bytes, max_chars, deadline);
  } else {
    return failure("The document is not a PDF.");
  }
  if (!got) return failure(got.error());
  json reply = {{"pages", got->pages}, {"text", std::move(got->text)}, {"truncated", got->cut}};
  if (!got->unread_pages.empty()) {
    reply["truncated"] = true;
    reply["unread_pages"] = got->unread_pages;
  }
  return success(std::move(reply));
}

}  // namespace quorval::native
