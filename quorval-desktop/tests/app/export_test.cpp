// Export of files: the cleaned name and filter the dialog proposes, the decoding and size rules,
// and what the command answers for a save, a cancel and each failure.

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "app/export_file.h"
#include "core/base64.h"
#include "shell_fixture.h"

namespace quorval::testing {
namespace {

using namespace std::chrono_literals;

struct NameCase {
  std::string suggested;
  std::string cleaned;
  std::string filter;
  std::string pattern;
};

TEST(ExportName, CleansTheSuggestionAndPicksOneFilterByExtension) {
  const std::vector<NameCase> cases = {
      {R"(C:\Users\me\Consult notes 2024.txt)", "Consultnotes2024.txt", "Plain text", "txt"},
      {"exports/2024/summary.json", "summary.json", "JSON", "json"},
      {"table.CSV", "table.CSV", "CSV", "csv"},
      {"notes.md", "notes.md", "Markdown", "md"},
      {"report.PDF", "report.PDF", "PDF document", "pdf"},
      {"notes.markdown", "notes.markdown", "All files", "*"},
      {"txt", "txt", "Plain text", "txt"},
      {"ends-with-dot.", "ends-with-dot.", "All files", "*"},
      {"Übersicht_für-Ärzte.txt", "bersicht_fr-rzte.txt", "Plain text", "txt"},
      {"", "plavex-transcript", "All files", "*"},
      {".env", "plavex-transcript", "All files", "*"},
      {"../", "plavex-transcript", "All files", "*"},
      {"???", "plavex-transcript", "All files", "*"},
      {"dir\\ .hidden.txt", "plavex-transcript", "All files", "*"},
  };
  for (const auto& c : cases) {
    auto cleaned = app::export_file::export_file_name(c.suggested);
    EXPECT_EQ(cleaned, c.cleaned) << c.suggested;
    auto filter = app::export_file::export_dialog_filters(cleaned);
    EXPECT_EQ(filter.name, c.filter) << c.suggested;
    EXPECT_EQ(filter.patterns, std::vector<std::string>{c.pattern}) << c.suggested;
  }
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::filesystem::path medium_file(const std::filesystem::path& folder, const std::string& name,
                                  const std::string& contents) {
  auto path = folder / name;
  std::ofstream(path) << contents;
  return path;
}

std::string save_args(std::string_view name, std::string_view base64) {
  return R"({"fileName":")" + std::string(name) + R"(","contentsBase64":")" + std::string(base64) + "\"}";
}

TEST(ExportSave, WritesTheDecodedBytesWhereTheUserChoseAndAnswersOnlyTheName) {
  ShellApp shell;
  TempDir out;
  auto target = out.path() / "chosen name.txt";
  {
    std::ofstream old(target);
    old << "older and longer contents that must go";
  }
  shell.app().script_dialog(std::optional<std::string>(target.string()));
  auto a =
      shell.call("save_export_file", save_args(R"(C:\\Users\\me\\Consult notes 2024.txt)",
                                               core::base64_encode(std::string_view("hello\0world", 11))));
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, "\"chosen name.txt\"");
  EXPECT_EQ(read_all(target), std::string("hello\0world", 11));

  auto requests = shell.app().dialog_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].kind, "save_file");
  EXPECT_EQ(requests[0].title, "Save file");
  EXPECT_EQ(requests[0].text, "Consultnotes2024.txt");
  EXPECT_EQ(requests[0].filters, (std::vector<shell::FileFilter>{{"Plain text", {"txt"}}}));
}

TEST(ExportSave, TakesExactly25MiBAndRefusesOneByteMore) {
  ShellApp shell;
  TempDir out;
  std::string limit(app::export_file::kMaxExportBytes, 'q');
  shell.app().script_dialog(std::optional<std::string>((out.path() / "big.bin").string()));
  auto saved = shell.call("save_export_file", save_args("big.bin", core::base64_encode(limit)));
  ASSERT_TRUE(saved.ok) << saved.json;
  EXPECT_EQ(std::filesystem::file_size(out.path() / "big.bin"), app::export_file::kMaxExportBytes);

  auto refused = shell.call("save_export_file", save_args("big.bin", core::base64_encode(limit + "q")));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(answer_text(refused), "The export is too large to save.");
  EXPECT_EQ(shell.app().dialog_requests().size(), 1u);  // no dialog for the refused one
}

TEST(ExportSave, CancelAnswersNullAndWritesNothing) {
  ShellApp shell;
  TempDir out;
  shell.app().script_dialog(std::optional<std::string>());
  auto a = shell.call("save_export_file", save_args("notes.txt", "aGk="));
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.json, "null");
  EXPECT_TRUE(std::filesystem::is_empty(out.path()));
}

TEST(ExportSave, EachFailureHasItsSentence) {
  ShellApp shell;
  TempDir out;
  struct Case {
    std::string base64;
    std::optional<std::expected<std::optional<std::string>, std::string>> dialog;  // none: no dialog
    std::string text;
  };
  const std::vector<Case> cases = {
      {"aGk", std::nullopt, "The export could not be read."},      // padding missing
      {"aGk=\\n", std::nullopt, "The export could not be read."},  // white space
      {"aGl=", std::nullopt, "The export could not be read."},     // trailing bits set
      {"aG!=", std::nullopt, "The export could not be read."},
      {"aGk=", std::unexpected(std::string("no display")), "The save dialog closed unexpectedly."},
      {"aGk=", std::optional<std::string>("relative/name.txt"), "That location is not available."},
      {"aGk=", std::optional<std::string>((out.path() / "missing" / "x.txt").string()),
       "The file could not be saved: No such file or directory"},
      {"aGk=", std::optional<std::string>(out.path().string()),
       "The file could not be saved: Is a directory"},
  };
  for (const auto& c : cases) {
    if (c.dialog) shell.app().script_dialog(*c.dialog);
    auto a = shell.call("save_export_file", save_args("x.txt", c.base64));
    EXPECT_FALSE(a.ok) << c.base64;
    EXPECT_EQ(answer_text(a), c.text) << c.base64;
  }
}

TEST(ExportSave, EmptyContentsGiveAnEmptyFile) {
  ShellApp shell;
  TempDir out;
  shell.app().script_dialog(std::optional<std::string>((out.path() / "empty.txt").string()));
  auto a = shell.call("save_export_file", save_args("empty.txt", ""));
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(std::filesystem::file_size(out.path() / "empty.txt"), 0u);
}

// A real medium that fills up: a tmpfs of 64 KiB mounted for the test (it needs the right to mount,
// which the test machine's root has).
class SmallMedium {
 public:
  explicit SmallMedium(const std::filesystem::path& at) : at_(at) {
    std::filesystem::create_directories(at_);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") == 0;
  }
  ~SmallMedium() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
};

std::vector<std::string> entries_of(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ExportSave, AFullMediumLeavesTheChosenFileAsItWasAndSaysWhy) {
  ShellApp shell;
  TempDir out;
  SmallMedium medium(out.path() / "stick");
  if (!medium.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const auto target = medium_file(out.path() / "stick", "notes.txt", "the clinician's earlier export");
  shell.app().script_dialog(std::optional<std::string>(target.string()));
  auto a = shell.call("save_export_file",
                      save_args("notes.txt", core::base64_encode(std::string(256 * 1024, 'x'))));
  ASSERT_FALSE(a.ok) << a.json;
  EXPECT_EQ(answer_text(a), "The file could not be saved: No space left on device");
  EXPECT_EQ(read_all(target), "the clinician's earlier export");
  EXPECT_EQ(entries_of(out.path() / "stick"), std::vector<std::string>{"notes.txt"});  // no temporary left
}

TEST(ExportSave, ReplacingKeepsTheFilesModeAndTheLinkTheUserChose) {
  ShellApp shell;
  TempDir out;
  const auto kept = out.path() / "shared.csv";
  { std::ofstream(kept) << "old"; }
  ::chmod(kept.c_str(), 0640);
  const auto real = out.path() / "real.txt";
  { std::ofstream(real) << "old"; }
  std::filesystem::create_symlink(real, out.path() / "link.txt");
  for (const auto& chosen : {kept, out.path() / "link.txt"}) {
    shell.app().script_dialog(std::optional<std::string>(chosen.string()));
    auto a = shell.call("save_export_file", save_args("x.txt", core::base64_encode(std::string_view("new"))));
    ASSERT_TRUE(a.ok) << a.json;
  }
  EXPECT_EQ(read_all(kept), "new");
  EXPECT_EQ(std::filesystem::status(kept).permissions() & std::filesystem::perms::mask,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read);
  EXPECT_TRUE(std::filesystem::is_symlink(out.path() / "link.txt"));
  EXPECT_EQ(read_all(real), "new");
  EXPECT_EQ(entries_of(out.path()), (std::vector<std::string>{"link.txt", "real.txt", "shared.csv"}));
}

}  // namespace
}  // namespace quorval::testing
