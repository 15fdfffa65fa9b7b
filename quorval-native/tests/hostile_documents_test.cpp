// Documents built to exhaust the computer: each is answered within the helper's limits, and the
// helper's peak memory, as the kernel counted it for the child, stays under its cap.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "native_fixtures.h"
#include "support/temp_dir.h"

namespace quorval::native::testing {
namespace {

using namespace std::chrono_literals;

// The helper's own cap on its memory (protocol.h).
constexpr std::uint64_t kHelperMemoryCap = std::uint64_t{1} << 30;

struct Measured {
  std::string out;
  bool finished = false;         // exited by itself before our deadline
  std::uint64_t peak_bytes = 0;  // ru_maxrss of the child
  double seconds = 0;
};

// The helper as a child of ours alone, so wait4 gives its own resource use.
Measured run_measured(const json& request, std::vector<std::pair<std::string, std::string>> env = {},
                      std::chrono::seconds limit = 200s, std::optional<rlim_t> address_space = {}) {
  Measured m;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return m;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) vars.emplace_back(*e);
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  const std::string program = helper_program().string();
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  const auto started = std::chrono::steady_clock::now();
  const int spawned = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return m;
  }
  if (address_space) {
    // The helper waits for its request, so the limit is in place before it reads anything.
    const rlimit cap{*address_space, *address_space};
    ::prlimit(pid, RLIMIT_AS, &cap, nullptr);
  }
  std::string text = request.dump();
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(in[1], text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(in[1]);
  const auto until = started + limit;
  bool timed_out = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    m.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  m.finished = !timed_out && WIFEXITED(status);
  m.peak_bytes = static_cast<std::uint64_t>(ru.ru_maxrss) * 1024;
  return m;
}

// A PDF from its objects' bodies, numbered from 1; `xref_count` and `size` may claim more
// objects than there are.
std::string pdf_of(const std::vector<std::string>& objects, std::optional<std::uint64_t> claimed = {}) {
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  const std::uint64_t count = claimed.value_or(objects.size() + 1);
  pdf += "xref\n0 " + std::to_string(count) + "\n0000000000 65535 f \n";
  char entry[32];
  for (std::size_t off : offsets) {
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", off);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(count) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

std::string deflate_all(const std::function<bool(std::string&)>& next_chunk) {
  z_stream z{};
  deflateInit(&z, 9);
  std::string out, chunk;
  std::vector<unsigned char> buf(1 << 16);
  bool more = true;
  while (more) {
    chunk.clear();
    more = next_chunk(chunk);
    z.next_in = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_in = static_cast<uInt>(chunk.size());
    do {
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      deflate(&z, more ? Z_NO_FLUSH : Z_FINISH);
      out.append(reinterpret_cast<char*>(buf.data()), buf.size() - z.avail_out);
    } while (z.avail_out == 0 || (!more && z.avail_in != 0));
  }
  deflateEnd(&z);
  return out;
}

const std::string kCatalog = "<< /Type /Catalog /Pages 2 0 R >>";
const std::string kPages = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";

// One empty page 5500 inches wide and one inch tall: at 300 dpi 495 million pixels, a colour picture
// of 2 GB, just under what poppler itself refuses to allocate.
std::string huge_page_pdf() {
  return pdf_of({kCatalog, kPages, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 396000 72] >>"});
}

// A cross-reference section that claims 33 million entries and holds four.
std::string claimed_objects_pdf() {
  return pdf_of({kCatalog, kPages, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>"}, 33554432);
}

// One page whose compressed content, about 500 KB, shows 75 million characters: short
// lines of 4-point letters, each a little lower, so every character lies on the page and none is
// small enough for poppler to drop.
std::string text_bomb_pdf() {
  // Each line shifted by one letter: poppler drops a character that repeats the one under it.
  std::vector<std::string> lines;
  for (int shift = 0; shift < 26; ++shift) {
    std::string letters;
    for (int i = 0; i < 50; ++i) letters += static_cast<char>('A' + (i + shift) % 26);
    lines.push_back("(" + letters + ") Tj 0 -0.0001 Td\n");
  }
  constexpr int kLines = 1'500'000;
  int left = kLines;
  std::string content = deflate_all([&](std::string& chunk) {
    if (left == kLines) chunk = "BT /F1 4 Tf 10 750 Td\n";
    for (int i = 0; i < 10000 && left > 0; ++i, --left) chunk += lines[static_cast<std::size_t>(left % 26)];
    if (left == 0) chunk += "ET\n";
    return left > 0;
  });
  return pdf_of({kCatalog, kPages,
                 "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font "
                 "<< /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >> >>",
                 "<< /Length " + std::to_string(content.size()) + " /Filter /FlateDecode >>\nstream\n" +
                     content + "\nendstream"});
}

void png_chunk(std::string& png, const char* type, const std::string& data) {
  auto be32 = [&](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) png += static_cast<char>((v >> s) & 0xff);
  };
  be32(static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type) + data;
  png += body;
  be32(static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// A 10000 x 10000 RGBA picture, all transparent: 400 MB decoded from a file of about 400 KB.
std::string huge_png() {
  constexpr std::uint32_t kSide = 10000;
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  for (std::uint32_t v : {kSide, kSide})
    for (int s = 24; s >= 0; s -= 8) ihdr += static_cast<char>((v >> s) & 0xff);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  png_chunk(png, "IHDR", ihdr);
  const std::string row(1 + 4 * kSide, '\0');
  std::uint32_t rows = 0;
  png_chunk(png, "IDAT", deflate_all([&](std::string& chunk) {
              for (int i = 0; i < 100 && rows < kSide; ++i, ++rows) chunk += row;
              return rows < kSide;
            }));
  png_chunk(png, "IEND", "");
  return png;
}

TEST(HostileDocuments, EachIsAnsweredWithinTheHelpersLimits) {
  quorval::testing::TempDir dir{"qv-native-hostile"};
  const struct {
    const char* name;
    const char* file;
    std::string bytes;
    const char* operation;
    std::vector<std::string> answers;  // "" for a reading that succeeds
    bool truncated = false;
  } cases[] = {
      {"a 5500-inch page", "huge-page.pdf", huge_page_pdf(), "pdf_text", {""}},
      {"33 million claimed objects",
       "claimed.pdf",
       claimed_objects_pdf(),
       "pdf_text",
       {"The document is too large to read."}},
      // Gathering this page's text takes minutes: at the deadline it ends, with what was read.
      {"a text bomb",
       "bomb.pdf",
       text_bomb_pdf(),
       "pdf_text",
       {"", "The document needs more memory than can be used to read it."},
       true},
      {"a 10000 x 10000 RGBA picture",
       "huge.png",
       huge_png(),
       "ocr_file",
       {"The image is too large to read."}},
  };
  // The suite's deadline for a document, in place of the program's 165 s.
  const std::vector<std::pair<std::string, std::string>> env = {
      {"QUORVAL_NATIVE_DOCUMENT_DEADLINE_MS", "8000"}};
  for (const auto& c : cases) {
    std::ofstream(dir.path() / c.file, std::ios::binary) << c.bytes;
    const Measured m = run_measured({{"operation", c.operation},
                                     {"version", 1},
                                     {"path", (dir.path() / c.file).string()},
                                     {"max_chars", 200000},
                                     {"ocr_fallback", true}},
                                    env);
    RecordProperty(std::string(c.file) + "_bytes", std::to_string(c.bytes.size()));
    RecordProperty(std::string(c.file) + "_peak_mib", std::to_string(m.peak_bytes >> 20));
    RecordProperty(std::string(c.file) + "_seconds", std::to_string(m.seconds));
    std::printf("%s: %zu bytes, peak %llu MiB, %.1f s\n", c.name, c.bytes.size(),
                static_cast<unsigned long long>(m.peak_bytes >> 20), m.seconds);
    ASSERT_TRUE(m.finished) << c.name;
    const json reply = json::parse(m.out, nullptr, false);
    ASSERT_TRUE(reply.is_object()) << c.name << ": " << m.out;
    const std::string answer = reply["ok"] == true ? "" : reply.value("error", "?");
    EXPECT_NE(std::find(c.answers.begin(), c.answers.end(), answer), c.answers.end())
        << c.name << ": " << m.out.substr(0, 300);
    if (reply["ok"] == true) {
      EXPECT_EQ(reply["result"]["truncated"], c.truncated) << c.name;
    }
    EXPECT_LT(m.peak_bytes, kHelperMemoryCap) << c.name;
    EXPECT_LT(m.seconds, 8 + 10) << c.name << ": answered by the deadline, not by the watchdog";
  }
}

bool sanitizer_build(const fs::path& program) {
  std::ifstream in(program, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Linked against the sanitizer runtime, or carrying it.
  return bytes.find("libasan.so") != std::string::npos || bytes.find("AddressSanitizer") != std::string::npos;
}

TEST(HostileDocuments, AllocationsRefusedUnderTheCapGiveARefusalNeverACrashOrAnEmptyPage) {
  // Libraries meet a refused allocation in their own ways (poppler aborts, Tesseract's pictures
  // come out empty, some code touches what it did not get); a tighter cap than the helper's own
  // makes them meet it on an ordinary page of text recognised at 40 million pixels.
  if (sanitizer_build(helper_program())) GTEST_SKIP() << "the sanitizer build does not cap its address space";
  std::string content;
  for (int i = 0; i < 100; ++i) {
    content += "BT /F1 14 Tf 40 " + std::to_string(1750 - i * 17) +
               " Td (Patient reports mild chest pain after climbing stairs) Tj ET\n";
  }
  quorval::testing::TempDir dir{"qv-native-tight"};
  std::ofstream(dir.path() / "poster.pdf", std::ios::binary)
      << pdf_of({kCatalog, kPages,
                 "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 1800 1800] /Contents 4 0 R /Resources << /Font "
                 "<< /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >> >>",
                 "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream"});
  const json request = {{"operation", "ocr_file"},
                        {"version", 1},
                        {"path", (dir.path() / "poster.pdf").string()},
                        {"max_chars", 200},
                        {"ocr_fallback", true}};
  for (const rlim_t mib : {180, 220, 260, 300, 1024}) {
    const Measured m = run_measured(request, {}, 60s, mib << 20);
    ASSERT_TRUE(m.finished) << mib << " MiB";
    const json reply = json::parse(m.out, nullptr, false);
    ASSERT_TRUE(reply.is_object()) << mib << " MiB: " << m.out;
    if (reply["ok"] == true) {
      EXPECT_NE(reply["result"]["text"].get<std::string>().find("Patient reports"), std::string::npos)
          << mib << " MiB: " << m.out;
    } else {
      EXPECT_EQ(reply["error"], "The document needs more memory than can be used to read it.")
          << mib << " MiB";
    }
  }
}

}  // namespace
}  // namespace quorval::native::testing
