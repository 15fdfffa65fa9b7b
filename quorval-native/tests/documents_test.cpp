// The helper's document reading and its pipe discipline, through the program's transport where the
// program would send the request, by hand where it never would.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <tuple>
#include <vector>

#include "native_fixtures.h"
#include "paths.h"
#include "support/temp_dir.h"

namespace quorval::native::testing {
namespace {

using namespace std::chrono_literals;

json document(const std::string& operation, const fs::path& path, bool ocr_fallback = false,
              std::uint64_t max_chars = 200000) {
  return json{{"operation", operation},
              {"path", path.string()},
              {"max_chars", max_chars},
              {"ocr_fallback", ocr_fallback}};
}

std::vector<std::string> split_pages(const std::string& text) {
  std::vector<std::string> out(1);
  for (char c : text) {
    if (c == '\f') {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

class Documents : public ::testing::Test {
 protected:
  quorval::testing::TempDir dir{"qv-native-docs"};
};

TEST_F(Documents, PdfTextGivesEveryPageInOrder) {
  const std::vector<std::string> pages = {"Discharge summary for the first visit",
                                          "Medication list on page two", "Follow up in three weeks"};
  write_pdf(dir.path() / "letter.pdf", pages);
  auto got = ask(document("pdf_text", dir.path() / "letter.pdf"));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ((*got)["pages"], 3);
  EXPECT_EQ((*got)["truncated"], false);
  const auto seen = split_pages((*got)["text"].get<std::string>());
  ASSERT_EQ(seen.size(), pages.size()) << (*got)["text"];
  for (std::size_t i = 0; i < pages.size(); ++i) {
    EXPECT_EQ(words(seen[i]), words(pages[i])) << "page " << i + 1;
  }

  // The limit cuts inside the text and says so.
  auto cut = ask(document("pdf_text", dir.path() / "letter.pdf", false, 12));
  ASSERT_TRUE(cut.has_value()) << cut.error();
  EXPECT_EQ((*cut)["text"], "Discharge su");
  EXPECT_EQ((*cut)["truncated"], true);
}

TEST_F(Documents, ScannedPdfIsRecognisedOnlyWhenFallbackIsAllowed) {
  const std::string text = "Referral letter for the cardiology clinic";
  write_scanned_pdf(dir.path() / "scan.pdf", text);
  auto plain = ask(document("pdf_text", dir.path() / "scan.pdf", false));
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_TRUE(words((*plain)["text"].get<std::string>()).empty()) << (*plain)["text"];

  auto fallback = ask(document("pdf_text", dir.path() / "scan.pdf", true));
  ASSERT_TRUE(fallback.has_value()) << fallback.error();
  EXPECT_GE(recognised_share(text, (*fallback)["text"].get<std::string>()), 0.95) << (*fallback)["text"];
  EXPECT_EQ((*fallback)["pages"], 1);

  // Mode ocr reads every page as a picture, text layer or not.
  auto ocr = ask(document("ocr_file", dir.path() / "scan.pdf"));
  ASSERT_TRUE(ocr.has_value()) << ocr.error();
  EXPECT_GE(recognised_share(text, (*ocr)["text"].get<std::string>()), 0.95) << (*ocr)["text"];
}

// A scanned page that cannot be recognised is never passed off as a page without text: the reply
// names it and does not call the text whole. Here the recogniser's model is missing, the one case
// that says recognition is not available.
TEST_F(Documents, AScannedPageLeftUnreadIsNamedAndTheTextIsNotCalledWhole) {
  const std::string letter = "Discharge summary for the first visit";
  const fs::path path = dir.path() / "mixed.pdf";
  {
    cairo_surface_t* picture = text_picture("Referral letter for the cardiology clinic", 1400, 600);
    cairo_surface_t* s = cairo_pdf_surface_create(path.c_str(), 595, 842);
    cairo_t* cr = cairo_create(s);
    draw_text(cr, letter, 56, 56, 480);
    cairo_show_page(cr);
    cairo_scale(cr, 595.0 / 1400.0, 595.0 / 1400.0);
    cairo_set_source_surface(cr, picture, 0, 0);
    cairo_paint(cr);
    cairo_show_page(cr);
    cairo_destroy(cr);
    cairo_surface_finish(s);
    cairo_surface_destroy(s);
    cairo_surface_destroy(picture);
  }
  fs::create_directories(dir.path() / "no-model");
  const std::vector<std::pair<std::string, std::string>> no_model = {
      {"TESSDATA_PREFIX", (dir.path() / "no-model").string() + "/"}};

  auto read = ask(document("pdf_text", path, true), no_model);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ((*read)["pages"], 2);
  EXPECT_EQ(words(split_pages((*read)["text"].get<std::string>()).at(0)), words(letter)) << (*read)["text"];
  EXPECT_EQ((*read)["truncated"], true);
  EXPECT_EQ((*read)["unread_pages"], json::array({2}));

  auto ocr = ask(document("ocr_file", path), no_model);
  ASSERT_FALSE(ocr.has_value());
  EXPECT_EQ(ocr.error(), "Text recognition is not available on this computer.");

  // With the model every page is read and the text is whole.
  auto whole = ask(document("pdf_text", path, true));
  ASSERT_TRUE(whole.has_value()) << whole.error();
  EXPECT_EQ((*whole)["truncated"], false);
  EXPECT_FALSE(whole->contains("unread_pages"));
}

TEST_F(Documents, OcrFileRecognisesTheWordsOfAPicture) {
  const std::string text =
      "The patient reports mild chest pain after climbing stairs. Blood pressure was measured at "
      "one hundred and forty over ninety. Continue the current medication and return in two weeks "
      "for a review of the laboratory results.";
  write_png(dir.path() / "note.png", text);
  auto got = ask(document("ocr_file", dir.path() / "note.png"));
  ASSERT_TRUE(got.has_value()) << got.error();
  const double share = recognised_share(text, (*got)["text"].get<std::string>());
  EXPECT_GE(share, 0.95) << (*got)["text"];
  RecordProperty("recognised_share", std::to_string(share));
  EXPECT_EQ((*got)["pages"], 1);
}

TEST_F(Documents, OcrIsOfferedExactlyWhenTheModelWouldLoad) {
  // The capability check reads only the model's table of parts; what it answers must match what
  // recognising a picture with that model folder does.
  const fs::path system_model = "/usr/share/tesseract-ocr/5/tessdata/eng.traineddata";
  std::ifstream in(system_model, std::ios::binary);
  ASSERT_TRUE(in) << "the English model is installed with the build's packages";
  const std::string model((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string no_lstm = model;
  for (int i = 0; i < 8; ++i) no_lstm[4 + 8 * 17 + i] = '\xff';  // the recogniser's offset: -1, absent
  const struct {
    const char* name;
    std::optional<std::string> file;
    bool usable;
  } cases[] = {
      {"the installed model", model, true},
      {"no model file", std::nullopt, false},
      {"an empty file", std::string(), false},
      {"text in its place", std::string("not a model\n"), false},
      {"a model without the recogniser", no_lstm, false},
      {"the first bytes of a model", model.substr(0, 160), false},
  };
  write_png(dir.path() / "word.png", "Discharge");
  for (const auto& c : cases) {
    const fs::path folder = dir.path() / c.name;
    fs::create_directories(folder);
    if (c.file) std::ofstream(folder / "eng.traineddata", std::ios::binary) << *c.file;
    const std::vector<std::pair<std::string, std::string>> env = {{"TESSDATA_PREFIX", folder.string() + "/"}};
    auto caps = ask({{"operation", "capabilities"}}, env);
    ASSERT_TRUE(caps.has_value()) << c.name << ": " << caps.error();
    EXPECT_EQ((*caps)["document_ocr"], c.usable) << c.name;
    auto read = ask(document("ocr_file", dir.path() / "word.png"), env);
    EXPECT_EQ(read.has_value(), c.usable) << c.name << ": " << (read ? read->dump() : read.error());
  }
}

TEST_F(Documents, TheModelIsFoundWhereTesseractLooksForIt) {
  // Every way of naming the model folder: the capability check must agree with what reading does.
  const fs::path system_folder = "/usr/share/tesseract-ocr/5/tessdata";
  ASSERT_TRUE(fs::exists(system_folder / "eng.traineddata"));
  const fs::path empty_folder = dir.path() / "no model";
  fs::create_directories(empty_folder);
  write_png(dir.path() / "word.png", "Discharge");
  const struct {
    const char* name;
    std::optional<std::string> prefix;
    bool usable;
  } cases[] = {
      {"not set: the library's own folder", std::nullopt, true},
      {"empty: the library's own folder", std::string(), true},
      {"a folder without the closing slash", system_folder.string(), true},
      {"a folder with it", system_folder.string() + "/", true},
      {"a folder without the model, no slash", empty_folder.string(), false},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> env;
    if (c.prefix) env.emplace_back("TESSDATA_PREFIX", *c.prefix);
    auto caps = ask({{"operation", "capabilities"}}, env);
    ASSERT_TRUE(caps.has_value()) << c.name << ": " << caps.error();
    EXPECT_EQ((*caps)["document_ocr"], c.usable) << c.name;
    auto read = ask(document("ocr_file", dir.path() / "word.png"), env);
    EXPECT_EQ(read.has_value(), c.usable) << c.name << ": " << (read ? read->dump() : read.error());
  }
}

// The document libraries come with the module beside the helper, and only with a module the helper
// can call its own: the capability check tells the truth without loading it.
TEST_F(Documents, TheDocumentModuleIsLoadedOnlyFromBesideTheHelperAndOnlyWhenItIsOurs) {
  const fs::path module_name = "quorval-native-documents.so";
  ASSERT_TRUE(fs::exists(helper_dir() / module_name));
  // The helper itself needs none of the document libraries.
  core::ProcessOptions lo;
  lo.program = "/usr/bin/ldd";
  lo.args = {helper_program().string()};
  lo.timeout = 10s;
  auto needed = core::run_process(lo);
  ASSERT_TRUE(needed.has_value());
  for (const char* lib : {"libtesseract", "libpoppler", "liblept"})
    EXPECT_EQ(needed->out.find(lib), std::string::npos) << lib << " in\n" << needed->out;

  write_pdf(dir.path() / "letter.pdf", {"Discharge summary"});
  const auto at = [&](const fs::path& folder, const json& request) -> std::expected<json, std::string> {
    operator_::platform::NativeHelperOptions o;
    o.helper_dir = folder;
    auto got = operator_::platform::NativeHelper(nullptr, std::move(o))
                   .run_helper_request(from_json(request), folder / "quorval-native", 20s);
    if (!got) return std::unexpected(got.error());
    return to_json(*got);
  };
  const struct {
    const char* name;
    std::function<void(const fs::path&)> lay;
    bool usable;
  } cases[] = {
      {"the module beside the helper",
       [&](const fs::path& f) { fs::copy_file(helper_dir() / module_name, f / module_name); }, true},
      {"no module beside it (the build's is elsewhere)", [](const fs::path&) {}, false},
      {"a module others may write",
       [&](const fs::path& f) {
         fs::copy_file(helper_dir() / module_name, f / module_name);
         fs::permissions(f / module_name, fs::perms::others_write, fs::perm_options::add);
       },
       false},
      {"in a folder others may write",
       [&](const fs::path& f) {
         fs::copy_file(helper_dir() / module_name, f / module_name);
         fs::permissions(f, fs::perms::group_write | fs::perms::others_write, fs::perm_options::add);
       },
       false},
      {"a link to the build's module",
       [&](const fs::path& f) { fs::create_symlink(helper_dir() / module_name, f / module_name); }, false},
      {"a file that is no module",
       [&](const fs::path& f) { std::ofstream(f / module_name) << "not a module\n"; }, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path folder = dir.path() / ("helper-" + std::to_string(++n));
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    fs::copy_file(helper_program(), folder / "quorval-native");
    c.lay(folder);
    auto caps = at(folder, {{"operation", "capabilities"}});
    ASSERT_TRUE(caps.has_value()) << c.name << ": " << caps.error();
    EXPECT_EQ((*caps)["pdf_text"], c.usable) << c.name;
    EXPECT_EQ((*caps)["document_ocr"], c.usable) << c.name;
    auto read = at(folder, document("pdf_text", dir.path() / "letter.pdf"));
    if (c.usable) {
      ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error();
      EXPECT_EQ(words((*read)["text"].get<std::string>()), words("Discharge summary")) << c.name;
    } else {
      ASSERT_FALSE(read.has_value()) << c.name;
      EXPECT_EQ(read.error(), "Document reading is not available on this computer.") << c.name;
    }
  }
}

TEST_F(Documents, TheDeadlineEndsRecognitionInsideAPageWithTheTextReadSoFar) {
  // Page one is quick to read; page two is dense enough to keep recognition busy far longer than
  // the deadline, which falls while Tesseract is inside it.
  const std::string first = "Referral letter for the cardiology clinic";
  std::string dense;
  for (int i = 0; i < 700; ++i)
    dense += "Blood pressure one hundred and forty over ninety, review in two weeks. ";
  const auto write_pages = [](const fs::path& path,
                              const std::vector<std::tuple<std::string, int, int>>& pages) {
    cairo_surface_t* s = cairo_pdf_surface_create(path.c_str(), 595, 842);
    cairo_t* cr = cairo_create(s);
    for (const auto& [text, width, height] : pages) {
      cairo_surface_t* img = text_picture(text, width, height);
      cairo_save(cr);
      cairo_scale(cr, 595.0 / width, 595.0 / width);
      cairo_set_source_surface(cr, img, 0, 0);
      cairo_paint(cr);
      cairo_restore(cr);
      cairo_show_page(cr);
      cairo_surface_destroy(img);
    }
    cairo_destroy(cr);
    cairo_surface_finish(s);
    cairo_surface_destroy(s);
  };
  write_pages(dir.path() / "first.pdf", {{first, 1400, 600}});
  write_pages(dir.path() / "slow.pdf", {{first, 1400, 600}, {dense, 2800, 3960}});

  // The deadline must fall after page one and inside page two. Page one alone is read first and
  // timed, start-up and model included, so a busy machine gives the deadline the same slowness:
  // three times page one's time, from 5 s up to 15 s (the transport waits 20 s for the answer).
  // Page two holds some forty times page one's text.
  auto clock_started = std::chrono::steady_clock::now();
  auto alone = ask(document("ocr_file", dir.path() / "first.pdf"));
  ASSERT_TRUE(alone.has_value()) << alone.error();
  const auto page_one_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - clock_started)
          .count();
  const auto deadline_ms = std::clamp<long long>(3 * page_one_ms, 5000, 15000);

  const auto started = std::chrono::steady_clock::now();
  auto got = ask(document("ocr_file", dir.path() / "slow.pdf"),
                 {{"QUORVAL_NATIVE_DOCUMENT_DEADLINE_MS", std::to_string(deadline_ms)}});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  RecordProperty("seconds", std::to_string(seconds));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ((*got)["truncated"], true);
  const auto pages = split_pages((*got)["text"].get<std::string>());
  EXPECT_GE(recognised_share(first, pages.front()), 0.95) << (*got)["text"];
  EXPECT_EQ((*got)["pages"], 2);
}

TEST_F(Documents, BadFilesGiveOneSentenceEach) {
  write_png(dir.path() / "blank.png", "");
  std::ofstream(dir.path() / "garbage.pdf") << "%PDF-1.7 this is no PDF at all";
  std::ofstream(dir.path() / "garbage.png") << "not a picture";
  write_pdf(dir.path() / "real.pdf", {"Linked"});
  fs::create_symlink(dir.path() / "real.pdf", dir.path() / "link.pdf");
  fs::create_directory(dir.path() / "folder.pdf");
  struct Case {
    const char* operation;
    const char* file;
    const char* sentence;
  } cases[] = {
      {"pdf_text", "missing.pdf", "The document could not be read."},
      {"ocr_file", "missing.png", "The document could not be read."},
      {"pdf_text", "link.pdf", "The document could not be read."},  // a link is not followed
      {"pdf_text", "folder.pdf", "The document could not be read."},
      {"pdf_text", "garbage.pdf", "The PDF could not be opened."},
      {"ocr_file", "garbage.png", "The image could not be decoded."},
      {"pdf_text", "garbage.png", "The document is not a PDF."},
      {"ocr_file", "blank.png", "No text could be recognised in the image."},
  };
  for (const auto& c : cases) {
    auto got = ask(document(c.operation, dir.path() / c.file));
    ASSERT_FALSE(got.has_value()) << c.file;
    EXPECT_EQ(got.error(), c.sentence) << c.file;
  }
}

TEST_F(Documents, PathsAreAbsolutePlainAndFollowNoLink) {
  fs::create_directories(dir.path() / "real" / "sub");
  write_pdf(dir.path() / "real" / "ok.pdf", {"Opened"});
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "linked");
  const std::string base = dir.path().string();
  const struct {
    const char* name;
    std::string path;
    const char* sentence;  // nullptr: read
  } cases[] = {
      {"a plain absolute path", base + "/real/ok.pdf", nullptr},
      {"empty and dot components", base + "//real/./ok.pdf", nullptr},
      {"a folder that is a link", base + "/linked/ok.pdf", "The document could not be read."},
      {"a .. component", base + "/real/sub/../ok.pdf", "The document path is not valid."},
      {"a NUL inside", base + "/real/ok.pdf" + std::string(1, '\0') + ".png",
       "The document path is not valid."},
      {"a relative path", "real/ok.pdf", "The document path is not valid."},
  };
  for (const auto& c : cases) {
    auto got =
        ask({{"operation", "pdf_text"}, {"path", c.path}, {"max_chars", 100}, {"ocr_fallback", false}});
    if (!c.sentence) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
      EXPECT_EQ(words((*got)["text"].get<std::string>()), words("Opened")) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), c.sentence) << c.name;
    }
    // The walk by hand, for kernels without openat2, gives the same answers.
    auto by_hand = open_regular_file(c.path, PathWalk::components);
    EXPECT_EQ(by_hand.has_value(), c.sentence == nullptr) << c.name;
    if (by_hand) ::close(*by_hand);
  }
  // The last component a link, and a folder where a file is expected: refused either way.
  fs::create_symlink(dir.path() / "real" / "ok.pdf", dir.path() / "real" / "link.pdf");
  for (const auto walk : {PathWalk::kernel_or_components, PathWalk::components}) {
    EXPECT_FALSE(open_regular_file(base + "/real/link.pdf", walk).has_value());
    EXPECT_FALSE(open_regular_file(base + "/real", walk).has_value());  // a folder is no file
  }
}

TEST(Pipe, OversizedMalformedAndClosedRequestsAreAnsweredAtOnce) {
  core::ProcessOptions o;
  o.input_mode = core::InputMode::data;
  o.timeout = 5s;

  // Over the program's limit: answered without reading the rest.
  o.input = R"({"operation":"capabilities","pad":")" + std::string(300000, 'x') + R"("})";
  auto big = run_raw(o);
  EXPECT_EQ(big.end, core::ProcessEnd::exited);
  EXPECT_EQ(json::parse(big.out),
            json({{"ok", false}, {"error", "The request exceeds the transport limit."}}));

  // Standard input closed at once, garbage, and what the program's own reader refuses: bytes after a
  // NUL (a lax reader serves the first request and never looks at the second), a byte-order mark,
  // nesting deeper than the program reads.
  const auto nested = [](std::size_t levels) {
    return R"({"operation":"nope","version":1,"deep":)" + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}";
  };
  const std::string behind_nul =
      std::string(R"({"operation":"nope"})") + '\0' + R"({"operation":"capabilities","version":1})";
  for (const std::string& input : std::vector<std::string>{
           "", "{\"operation\":", "[1,2]", behind_nul,
           "\xEF\xBB\xBF{\"operation\":\"capabilities\",\"version\":1}", nested(500), nested(128)}) {
    o.input = input;
    auto ran = run_raw(o);
    EXPECT_EQ(ran.end, core::ProcessEnd::exited) << input.size();
    EXPECT_EQ(json::parse(ran.out), json({{"ok", false}, {"error", "Malformed request."}})) << input.size();
  }
  // As deep as the program reads is still a request.
  for (const std::string& input : {std::string(R"({"operation":"format_disk","version":1})"), nested(127)}) {
    o.input = input;
    EXPECT_EQ(json::parse(run_raw(o).out)["error"], "Unsupported operation.") << input.size();
  }
}

// The program starts the helper every minute for its capability check, and loading libraries is most of
// what a start costs: none of what the program's core links for itself may come along.
TEST(Pipe, TheHelperLoadsNoneOfTheProgramsOwnLibraries) {
  core::ProcessOptions o;
  o.input_mode = core::InputMode::null;
  o.timeout = 5s;
  o.env = {{"LD_TRACE_LOADED_OBJECTS", "1"}};  // the loader lists what it loads and runs nothing
  const std::string loaded = run_raw(o).out;
  // What it does use (input and capture through X, the accessibility bus through GIO) is listed.
  ASSERT_NE(loaded.find("libX11.so"), std::string::npos) << loaded;
  ASSERT_NE(loaded.find("libgio-2.0.so"), std::string::npos) << loaded;
  for (const char* unused : {"libssl.so", "libcrypto.so", "libsqlite3.so", "libsecret-1.so", "libspdlog.so",
                             "libboost_url.so", "libicui18n.so", "libbrotlidec.so"}) {
    EXPECT_EQ(loaded.find(unused), std::string::npos) << unused << " in:\n" << loaded;
  }
}

TEST(Pipe, AReaderThatWentAwayDoesNotKeepTheHelper) {
  // The reply's pipe has no reader left (`true` ends at once): the helper still ends by itself.
  core::ProcessOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", "printf '%s' \"$1\" | \"$0\" | true; echo done", helper_program().string(),
            R"({"operation":"capabilities","version":1})"};
  o.timeout = 15s;
  auto ran = core::run_process(o);
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(ran->end, core::ProcessEnd::exited);
  EXPECT_EQ(ran->out, "done\n");
}

}  // namespace
}  // namespace quorval::native::testing
