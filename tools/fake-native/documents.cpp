// Document reading for the stand-in: the text-showing operators of small uncompressed PDFs, and image
// "recognition" that reads the text the fixture carries (or the scenario's text).
#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "fake_native.h"

namespace fake_native {

namespace {

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool is_space(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0';
}

// A literal string starting at `i` (at its "("); leaves `i` after its ")".
std::string literal(std::string_view s, std::size_t& i) {
  std::string out;
  int depth = 0;
  for (++i; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\' && i + 1 < s.size()) {
      char e = s[++i];
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case '\n':
          break;
        default:
          if (e >= '0' && e <= '7') {
            int v = e - '0';
            for (int k = 0; k < 2 && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7'; ++k)
              v = v * 8 + (s[++i] - '0');
            out += static_cast<char>(v);
          } else {
            out += e;
          }
      }
    } else if (c == '(') {
      ++depth;
      out += c;
    } else if (c == ')') {
      if (depth == 0) {
        ++i;
        return out;
      }
      --depth;
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

std::string next_word(std::string_view s, std::size_t i) {
  while (i < s.size() && is_space(s[i])) ++i;
  std::size_t j = i;
  while (j < s.size() && !is_space(s[j]) && s[j] != '(' && s[j] != '[' && s[j] != '/') ++j;
  return std::string(s.substr(i, j - i));
}

std::uint32_t crc32(std::string_view data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xffffffffu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

void chunk(std::string& out, std::string_view type, std::string_view data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body += data;
  out += body;
  put32(out, crc32(body));
}

std::string pdf_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

std::string cut_chars(std::string_view text, std::size_t max_chars, bool& cut) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;
    if (chars == max_chars) {
      cut = true;
      return std::string(text.substr(0, i));
    }
    ++chars;
  }
  cut = false;
  return std::string(text);
}

PdfText pdf_text(std::string_view s) {
  PdfText out;
  for (std::size_t at = s.find("/Type"); at != std::string_view::npos; at = s.find("/Type", at + 5)) {
    std::size_t i = at + 5;
    while (i < s.size() && is_space(s[i])) ++i;
    if (s.substr(i, 5) == "/Page" && (i + 5 >= s.size() || s[i + 5] != 's')) ++out.pages;
  }
  // Text objects: the strings shown by Tj and TJ, one line per text object.
  bool in_text = false;
  std::string line;
  std::string pending;
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '(' && in_text) {
      pending += literal(s, i);
      continue;
    }
    if (c == '[' || c == ']') {
      ++i;
      continue;
    }
    if (is_space(c)) {
      ++i;
      continue;
    }
    std::string word = next_word(s, i);
    if (word.empty()) {
      ++i;
      continue;
    }
    i += word.size();
    if (word == "BT") {
      in_text = true;
      line.clear();
      pending.clear();
    } else if (word == "ET" && in_text) {
      in_text = false;
      if (!out.text.empty()) out.text += '\n';
      out.text += line;
    } else if (in_text && (word == "Tj" || word == "TJ" || word == "'" || word == "\"")) {
      line += pending;
      pending.clear();
    } else if (in_text && word.find_first_not_of("0123456789.-") == std::string::npos) {
      // Numbers between the strings of a TJ array are spacing, not text.
    } else if (in_text) {
      pending.clear();
    }
  }
  return out;
}

std::string png_ocr_text(std::string_view s) {
  static constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
  if (s.substr(0, 8) != kSignature) return {};
  static constexpr std::string_view kKeyword{"quorval-ocr\0", 12};
  for (std::size_t i = 8; i + 12 <= s.size();) {
    auto u = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[k])); };
    std::uint32_t len = (u(i) << 24) | (u(i + 1) << 16) | (u(i + 2) << 8) | u(i + 3);
    std::string_view type = s.substr(i + 4, 4);
    if (i + 12 + len > s.size()) return {};
    std::string_view data = s.substr(i + 8, len);
    if (type == "tEXt" && data.substr(0, kKeyword.size()) == kKeyword) {
      return std::string(data.substr(kKeyword.size()));
    }
    i += 12 + len;
  }
  return {};
}

json document_reply(const json& request, const json& scenario) {
  const std::string operation = request.value("operation", std::string());
  const std::string path =
      request.contains("path") && request["path"].is_string() ? request["path"].get<std::string>() : "";
  const std::size_t max_chars = request.contains("max_chars") && request["max_chars"].is_number_unsigned()
                                    ? request["max_chars"].get<std::size_t>()
                                    : 200000;
  const bool ocr_fallback = request.value("ocr_fallback", false);
  std::string file;
  if (path.empty() || !read_file(path, file)) {
    return json{{"ok", false}, {"error", "The document could not be read."}};
  }
  const std::string ocr_default = scenario.value("ocr_text", std::string());
  std::string text;
  std::size_t pages = 1;
  const bool is_pdf = file.rfind("%PDF-", 0) == 0;
  if (is_pdf) {
    PdfText pdf = pdf_text(file);
    pages = pdf.pages == 0 ? 1 : pdf.pages;
    text = pdf.text;
    // A PDF without a text layer is "scanned": recognition stands in when it is allowed.
    if (operation == "ocr_file" || (text.empty() && ocr_fallback)) {
      if (text.empty()) text = ocr_default;
    }
  } else if (operation == "ocr_file") {
    text = png_ocr_text(file);
    if (text.empty()) text = ocr_default;
    if (text.empty()) return json{{"ok", false}, {"error", "No text could be recognised in the image."}};
  } else {
    return json{{"ok", false}, {"error", "The document is not a PDF."}};
  }
  bool cut = false;
  text = cut_chars(text, max_chars, cut);
  return json{{"ok", true}, {"result", {{"text", text}, {"truncated", cut}, {"pages", pages}}}};
}

std::string make_pdf(const std::vector<std::string>& pages) {
  // Objects: 1 catalog, 2 pages, 3 font, then a page and its content for each page.
  std::vector<std::string> objects;
  std::string kids;
  for (std::size_t p = 0; p < pages.size(); ++p) kids += std::to_string(4 + 2 * p) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [ " + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (std::size_t p = 0; p < pages.size(); ++p) {
    std::string stream = "BT /F1 12 Tf 72 720 Td (" + pdf_escape(pages[p]) + ") Tj ET\n";
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
        "/Contents " +
        std::to_string(5 + 2 * p) + " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "endstream");
  }
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t k = 0; k < objects.size(); ++k) {
    offsets.push_back(out.size());
    out += std::to_string(k + 1) + " 0 obj\n" + objects[k] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  char buf[32];
  for (std::size_t off : offsets) {
    std::snprintf(buf, sizeof buf, "%010zu 00000 n \n", off);
    out += buf;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

std::string make_png(std::string_view ocr_text) {
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put32(ihdr, 1);
  put32(ihdr, 1);
  ihdr += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, no interlace
  chunk(out, "IHDR", ihdr);
  std::string text("quorval-ocr\0", 12);
  text += ocr_text;
  chunk(out, "tEXt", text);
  // One row (filter byte and a white pixel) in a stored deflate block.
  const std::string raw("\x00\xff", 2);
  std::string z("\x78\x01\x01", 3);
  z += static_cast<char>(raw.size());
  z += '\0';
  z += static_cast<char>(~raw.size() & 0xff);
  z += static_cast<char>(0xff);
  z += raw;
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put32(z, (b << 16) | a);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", "");
  return out;
}

}  // namespace fake_native
