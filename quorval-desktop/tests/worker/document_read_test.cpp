// Reading a document inside a granted folder: real folders, links and files, and the stand-in
// helper as a real child process.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/json_reader.h"
#include "operator/native_fake.h"
#include "support/json_values.h"
#include "worker/dispatch/task_dispatch.h"
#include "worker/document_read.h"
#include "worker_fixtures.h"

namespace quorval::worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using operator_::testing::FakeNative;

void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

class DocumentRead : public ::testing::Test {
 protected:
  DocumentRead() {
    fs::create_directories(grant());
    fs::create_directories(temp());
    options.helper = operator_::platform::NativeHelper(nullptr, fake.options());
    options.temp_root = temp();
  }

  fs::path grant() const { return dir.path() / "grant"; }
  fs::path temp() const { return dir.path() / "tmp"; }

  void make_pdf(const fs::path& p, const std::string& pages) {
    fs::create_directories(p.parent_path());
    auto cmd = fake.program().string() + " --make-pdf '" + p.string() + "' " + pages;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void make_png(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    auto cmd = fake.program().string() + " --make-png '" + p.string() + "' '" + text + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  std::expected<core::JsonValue, TaskError> read(std::string_view rel,
                                                 DocumentMode mode = DocumentMode::auto_,
                                                 std::uint64_t max_chars = 200000) {
    return read_document(grant(), rel, mode, max_chars, {}, options);
  }
  json last_request() const {
    auto r = fake.requests();
    return r.empty() ? json() : json::parse(r.back());
  }
  bool temp_is_empty() const { return fs::is_empty(temp()); }

  test::TempDir dir;
  FakeNative fake;
  DocumentReadOptions options;
};

using quorval::testing::as_json;

TEST_F(DocumentRead, APdfInsideTheGrantIsReadFromAPrivateCopyThatIsThenRemoved) {
  make_pdf(grant() / "letters" / "Scan.PDF", "'Dear Dr Lee' 'Page two'");
  auto got = read("letters/./Scan.PDF");
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(as_json(*got),
            json::parse(R"({"chars":20,"pages":2,"text":"Dear Dr Lee\nPage two","truncated":false})"));
  auto request = last_request();
  EXPECT_EQ(request["operation"], "pdf_text");
  EXPECT_EQ(request["ocr_fallback"], true);
  EXPECT_EQ(request["max_chars"], 200000);
  fs::path copy = request["path"].get<std::string>();
  EXPECT_EQ(copy.filename(), "document.pdf");
  EXPECT_EQ(copy.parent_path().parent_path(), temp());
  EXPECT_EQ(copy.parent_path().filename().string().substr(0, 13), "quorval-task-");
  EXPECT_EQ(copy.parent_path().filename().string().size(), 13u + 20u);
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(DocumentRead, ATemporaryFolderReachedThroughALinkIsNamedToTheHelperWithoutIt) {
  make_pdf(grant() / "a.pdf", "'x'");
  fs::create_directory_symlink(temp(), dir.path() / "tmp-link");
  options.temp_root = dir.path() / "tmp-link";
  ASSERT_TRUE(read("a.pdf").has_value());
  fs::path copy = last_request()["path"].get<std::string>();
  EXPECT_EQ(copy.parent_path().parent_path(), fs::canonical(temp()));
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(DocumentRead, AnImageIsRecognisedAndCopiedUnderItsLowerCaseExtension) {
  make_png(grant() / "photo.JPEG", "Referral for Jane");
  auto got = read("photo.JPEG");
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(as_json(*got)["text"], "Referral for Jane");
  auto request = last_request();
  EXPECT_EQ(request["operation"], "ocr_file");
  EXPECT_EQ(fs::path(request["path"].get<std::string>()).filename(), "document.jpeg");
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(DocumentRead, TheModeAndTheFileKindDecideTheRequest) {
  make_pdf(grant() / "a.pdf", "'text'");
  make_png(grant() / "b.png", "seen");
  write_file(grant() / "c.txt", "plain");
  write_file(grant() / "noext", "plain");
  struct Case {
    std::string file;
    DocumentMode mode;
    std::string operation;  // empty: refused as unsupported
    bool fallback;
  };
  const std::vector<Case> cases = {
      {"a.pdf", DocumentMode::auto_, "pdf_text", true},
      {"a.pdf", DocumentMode::ocr, "ocr_file", false},
      {"a.pdf", DocumentMode::pdf_text, "pdf_text", false},
      {"b.png", DocumentMode::auto_, "ocr_file", true},
      {"b.png", DocumentMode::ocr, "ocr_file", false},
      {"b.png", DocumentMode::pdf_text, "", false},
      {"c.txt", DocumentMode::auto_, "", false},
      {"noext", DocumentMode::ocr, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " mode " + std::to_string(static_cast<int>(c.mode)));
    auto before = fake.requests().size();
    auto got = read(c.file, c.mode);
    if (c.operation.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), (TaskError{"unsupported_file", "Only PDFs and images can be read."}));
      EXPECT_EQ(fake.requests().size(), before);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(last_request()["operation"], c.operation);
      EXPECT_EQ(last_request()["ocr_fallback"], c.fallback);
    }
    EXPECT_TRUE(temp_is_empty());
  }
}

TEST_F(DocumentRead, TheRepliedTextIsCutAtACharacterBoundaryAndPagesFallBackToOne) {
  make_pdf(grant() / "a.pdf", "'x'");
  struct Case {
    json result;
    std::uint64_t max_chars;
    json want;
  };
  const std::vector<Case> cases = {
      {{{"text", "0123456789"}, {"truncated", false}, {"pages", 3}},
       4,
       {{"chars", 4}, {"pages", 3}, {"text", "0123"}, {"truncated", true}}},
      {{{"text", "0123"}, {"pages", 1}},
       4,
       {{"chars", 4}, {"pages", 1}, {"text", "0123"}, {"truncated", false}}},
      {{{"text", "01"}, {"truncated", true}},
       4,
       {{"chars", 2}, {"pages", 1}, {"text", "01"}, {"truncated", true}}},
      {{{"text", "a\u00e9bcd"}, {"pages", -1}},
       2,
       {{"chars", 2}, {"pages", 1}, {"text", "a\u00e9"}, {"truncated", true}}},
      {{{"text", 5}, {"pages", 2.5}}, 4, {{"chars", 0}, {"pages", 1}, {"text", ""}, {"truncated", false}}},
      {{{"pages", "7"}}, 1, {{"chars", 0}, {"pages", 1}, {"text", ""}, {"truncated", false}}},
      // A page the helper could not read is named, and the text is not the whole text; page numbers
      // outside the document are not.
      {{{"text", "page one\f"}, {"truncated", false}, {"pages", 3}, {"unread_pages", {2, 9, 0, "3", -1}}},
       20,
       {{"chars", 9}, {"pages", 3}, {"text", "page one\f"}, {"truncated", true}, {"unread_pages", {2}}}},
  };
  json entries = json::array();
  for (const auto& c : cases) entries.push_back({{"reply", {{"ok", true}, {"result", c.result}}}});
  fake.scenario({{"operations", {{"pdf_text", entries}}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result.dump());
    auto got = read("a.pdf", DocumentMode::auto_, c.max_chars);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(as_json(*got), c.want);
    EXPECT_EQ(last_request()["max_chars"], c.max_chars);
  }
}

TEST_F(DocumentRead, PathsThatLeaveThePlainNamesAreInvalid) {
  make_pdf(grant() / "sub" / "a.pdf", "'ok'");
  const std::vector<std::string> invalid = {"",
                                            std::string(1025, 'a'),
                                            std::string("sub/a\0.pdf", 10),
                                            "sub/../sub/a.pdf",
                                            "..",
                                            "./sub/a.pdf",
                                            "C:/sub/a.pdf",
                                            "c:sub",
                                            "/sub/a.pdf",
                                            "\\sub\\a.pdf",
                                            "\\\\server\\share\\a.pdf",
                                            "//"};
  for (const auto& rel : invalid) {
    SCOPED_TRACE(rel);
    auto got = read(rel);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), (TaskError{"invalid_path", "The document path is not valid."}));
  }
  for (std::string rel : {"sub//a.pdf", "sub/./a.pdf", "sub\\a.pdf", "sub/a.pdf/"}) {
    SCOPED_TRACE(rel);
    auto got = read(rel);
    EXPECT_TRUE(got.has_value()) << got.error().message;
  }
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(DocumentRead, LinksThatLeadOutOfTheGrantAreRefusedBeforeAnythingIsCopied) {
  make_pdf(dir.path() / "outside" / "secret.pdf", "'secret'");
  make_pdf(grant() / "inside" / "real.pdf", "'inside'");
  fs::create_symlink(dir.path() / "outside" / "secret.pdf", grant() / "escape.pdf");
  fs::create_directory_symlink(dir.path() / "outside", grant() / "escape-folder");
  fs::create_directory_symlink(grant(), grant() / "self");
  fs::create_symlink(grant() / "inside" / "real.pdf", grant() / "alias.pdf");
  const TaskError outside{"outside_granted_folder",
                          "The document is outside the folders granted on this computer."};
  for (std::string rel : {"escape.pdf", "escape-folder/secret.pdf", "self"}) {
    SCOPED_TRACE(rel);
    auto got = read(rel);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), outside);
  }
  EXPECT_TRUE(fake.requests().empty());
  // A link that stays inside reads its target.
  auto inside = read("alias.pdf");
  ASSERT_TRUE(inside.has_value()) << inside.error().message;
  EXPECT_EQ(as_json(*inside)["text"], "inside");
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(DocumentRead, TheOpenFileStaysTheOneThatWasCheckedWhenItsPathIsSwappedForALink) {
  write_file(grant() / "a.pdf", "%PDF-inside");
  write_file(dir.path() / "outside.pdf", "%PDF-outside-and-longer");
  auto opened = resolve_in_grant(grant(), "a.pdf");
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  fs::remove(grant() / "a.pdf");
  fs::create_symlink(dir.path() / "outside.pdf", grant() / "a.pdf");
  // What was checked is what is read: the size and the bytes of the open file.
  EXPECT_EQ(opened->size(), 11u);
  char buf[64] = {};
  ASSERT_EQ(::pread(opened->fd(), buf, sizeof buf, 0), 11);
  EXPECT_EQ(std::string(buf), "%PDF-inside");
  // And the same path now resolves out of the grant.
  EXPECT_EQ(resolve_in_grant(grant(), "a.pdf").error().code, "outside_granted_folder");
}

TEST_F(DocumentRead, MissingFoldersFilesAndOversizedFilesAreRefused) {
  fs::create_directories(grant() / "folder");
  ASSERT_EQ(::mkfifo((grant() / "pipe.pdf").c_str(), 0600), 0);
  {
    std::ofstream big(grant() / "big.pdf", std::ios::binary);
    big.seekp(static_cast<std::streamoff>(kMaxDocumentBytes));  // one byte over, sparse
    big.put('x');
  }
  struct Case {
    fs::path folder;
    std::string rel;
    std::string code;
  };
  const std::vector<Case> cases = {
      {dir.path() / "gone", "a.pdf", "folder_unavailable"},
      {grant(), "missing.pdf", "file_not_found"},
      {grant(), "folder", "file_not_found"},
      {grant(), "pipe.pdf", "file_not_found"},
      {grant(), "big.pdf", "file_too_large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto got = read_document(c.folder, c.rel, DocumentMode::auto_, 10, {}, options);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, c.code);
  }
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(DocumentRead, TheTaskFolderIsPrivateWhileTheHelperRunsAndACancelKillsTheHelper) {
  make_pdf(grant() / "a.pdf", "'slow'");
  fake.scenario({{"operations", {{"pdf_text", {{"delay_ms", 30000}}}}}});
  std::atomic<bool> cancel{false};
  operator_::platform::CancelFlag flag = [&cancel] { return cancel.load(); };
  auto running = std::async(std::launch::async, [&] {
    return read_document(grant(), "a.pdf", DocumentMode::auto_, 5, flag, options);
  });
  ASSERT_TRUE(fake.wait_for_requests(1));
  fs::path copy = last_request()["path"].get<std::string>();
  struct stat st {};
  ASSERT_EQ(::stat(copy.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto asked = std::chrono::steady_clock::now();
  cancel.store(true);
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  const auto took = std::chrono::steady_clock::now() - asked;
  auto got = running.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(),
            (TaskError{"extraction_failed", std::string(operator_::platform::sentence::kCancelled)}));
  EXPECT_LT(took, 1s);  // the transport polls every 20 ms; a generous bound against a hang
  ASSERT_EQ(fake.pids().size(), 1u);
  EXPECT_TRUE(operator_::testing::process_gone(fake.pids()[0]));
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(DocumentRead, HelperAndCopyFailuresAreExtractionFailures) {
  make_pdf(grant() / "a.pdf", "'x'");
  fake.scenario({{"operations", {{"pdf_text", {{"reply", {{"ok", false}, {"error", "broken"}}}}}}}});
  auto failed = read("a.pdf");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, "extraction_failed");
  EXPECT_TRUE(temp_is_empty());

  DocumentReadOptions missing;
  missing.helper = operator_::platform::NativeHelper(nullptr, {.helper_dir = dir.path()});
  missing.temp_root = temp();
  auto no_helper = read_document(grant(), "a.pdf", DocumentMode::auto_, 5, {}, missing);
  ASSERT_FALSE(no_helper.has_value());
  EXPECT_EQ(no_helper.error(),
            (TaskError{"extraction_failed", std::string(operator_::platform::sentence::kHelperMissing)}));
  EXPECT_TRUE(temp_is_empty());

  options.temp_root = dir.path() / "no-such-folder";
  auto no_space = read("a.pdf");
  ASSERT_FALSE(no_space.has_value());
  EXPECT_EQ(no_space.error(), (TaskError{"extraction_failed", "No private space to read the document."}));
}

TEST(AppHint, MatchesWhenTheTrimmedHintOccursInTheApplicationInAnyCase) {
  struct Case {
    std::string app;
    std::optional<std::string> hint;
    bool match;
  };
  const std::vector<Case> cases = {
      {"WordPad", " word ", true},        {"WordPad", "   ", true},        {"WordPad", "", true},
      {"WordPad", std::nullopt, true},    {"Word", "excel", false},        {"Microsoft Word", "WORD", true},
      {"Epic Hyperspace", "SPACE", true}, {"Ärzte-Portal", "ärzte", true}, {"Word", "Chart", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app_hint_matches(c.app, c.hint), c.match) << c.app << " / " << c.hint.value_or("(none)");
  }
}

TEST(CharacterCut, CutsAfterWholeCharactersAndSaysWhetherItCut) {
  struct Case {
    std::string text;
    std::uint64_t n;
    std::string want;
    bool cut;
  };
  const std::vector<Case> cases = {
      {"hello", 5, "hello", false},
      {"hello", 6, "hello", false},
      {"hello", 4, "hell", true},
      {"a\u00e9bcd", 2, "a\u00e9", true},
      {"\u20ac\u20ac", 1, "\u20ac", true},
      {"x", 0, "", true},
      {"", 0, "", false},
      {"\U0001F600!", 1, "\U0001F600", true},
  };
  for (const auto& c : cases) {
    auto [text, cut] = dispatch::cut_at_char_boundary(c.text, c.n);
    EXPECT_EQ(text, c.want) << c.text << " " << c.n;
    EXPECT_EQ(cut, c.cut) << c.text << " " << c.n;
  }
}

}  // namespace
}  // namespace quorval::worker
