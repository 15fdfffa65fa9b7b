// Single instance on Windows under Wine: one instance per user and data folder, a later start's
// message delivered whole (from this process and from another), a running instance that does not
// answer, and a peer that sends garbage.
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cwctype>
#include <mutex>
#include <thread>

#include "core/windows_process.h"
#include "shell/pipe_instance.h"
#include "support/windows/temp_folder.h"

namespace quorval::shell {
namespace {

using namespace std::chrono_literals;

// What the first instance was handed, waited for with a deadline.
class Inbox {
 public:
  std::function<void(InstanceMessage)> callback() {
    return [this](InstanceMessage m) {
      std::lock_guard lock(mutex_);
      messages_.push_back(std::move(m));
      cv_.notify_all();
    };
  }
  std::optional<InstanceMessage> wait(std::size_t index = 0) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, 10s, [&] { return messages_.size() > index; })) return std::nullopt;
    return messages_[index];
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return messages_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<InstanceMessage> messages_;
};

// The security of a first start's objects: owned by this user, open to this user alone.
SECURITY_ATTRIBUTES& own_only_attributes() {
  static SECURITY_ATTRIBUTES attributes = [] {
    HANDLE token = nullptr;
    ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    ::GetTokenInformation(token, TokenUser, user.data(), size, &size);
    ::CloseHandle(token);
    wchar_t* sid = nullptr;
    ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid);
    const std::wstring sddl = L"O:" + std::wstring(sid) + L"D:P(A;;GA;;;" + sid + L")";
    ::LocalFree(sid);
    PSECURITY_DESCRIPTOR sd = nullptr;
    ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr);
    return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), sd, FALSE};
  }();
  return attributes;
}

InstanceNames names_for(const std::filesystem::path& folder) {
  auto names = instance_names("ai.quorval.desktop", folder);
  EXPECT_TRUE(names) << names.error();
  return *names;
}

TEST(PipeInstance, OneInstancePerDataFolderAndALaterStartHandsOverItsMessage) {
  test::TempFolder data(L"Data Ä");
  Inbox inbox;
  auto first = PipeInstance::acquire(names_for(data.path()), {}, inbox.callback());
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<PipeInstance>>(*first));

  const InstanceMessage later{{"C:\\Program Files\\Quorval Kiv\\quorval-desktop.exe", "--background", "zoë \"x\""},
                              "C:\\Users\\Zoë",
                              "token-1"};
  // The same folder written otherwise is the same folder.
  std::filesystem::path same = data.path() / L"";
  std::wstring upper = data.path().wstring();
  for (auto& c : upper) c = static_cast<wchar_t>(std::towupper(c));
  for (const auto& folder : {data.path(), same, std::filesystem::path(upper)}) {
    auto second = PipeInstance::acquire(names_for(folder), later, [](InstanceMessage) { FAIL(); });
    ASSERT_TRUE(second) << second.error();
    ASSERT_TRUE(std::holds_alternative<SingleInstanceListener::Secondary>(*second))
        << std::get<SingleInstanceListener::Unreachable>(*second).reason;
  }
  for (std::size_t i = 0; i < 3; ++i) {
    auto got = inbox.wait(i);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->args, later.args);
    EXPECT_EQ(got->cwd, later.cwd);
    EXPECT_EQ(got->activation_token, later.activation_token);
  }

  // Another data folder is another instance.
  test::TempFolder other;
  auto elsewhere = PipeInstance::acquire(names_for(other.path()), {}, inbox.callback());
  ASSERT_TRUE(elsewhere) << elsewhere.error();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<PipeInstance>>(*elsewhere));

  // Once the first has ended, the next start is the first again.
  first->emplace<SingleInstanceListener::Secondary>();
  auto again = PipeInstance::acquire(names_for(data.path()), {}, inbox.callback());
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<PipeInstance>>(*again));
}

TEST(PipeInstance, ARunningInstanceThatServesNoPipeIsUnreachableWithinTheDeadline) {
  test::TempFolder data;
  const auto names = names_for(data.path());
  // The claim alone, as a first start that has not served its pipe yet (or hangs).
  HANDLE claim = ::CreateMutexW(&own_only_attributes(), FALSE, names.mutex.c_str());
  ASSERT_NE(claim, nullptr);
  const auto began = std::chrono::steady_clock::now();
  auto later = PipeInstance::acquire(names, {{"x"}, "", ""}, {}, 500ms);
  ASSERT_TRUE(later) << later.error();
  EXPECT_TRUE(std::holds_alternative<SingleInstanceListener::Unreachable>(*later));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  ::CloseHandle(claim);
}

TEST(PipeInstance, APeerThatSendsTooMuchOrGarbageIsDroppedAndTheNextStartIsHeard) {
  test::TempFolder data;
  const auto names = names_for(data.path());
  Inbox inbox;
  auto first = PipeInstance::acquire(names, {}, inbox.callback(), 1000ms);
  ASSERT_TRUE(first) << first.error();
  auto send_raw = [&](const std::string& bytes) {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    for (int i = 0; i < 200 && pipe == INVALID_HANDLE_VALUE; ++i) {
      pipe = ::CreateFileW(names.pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (pipe == INVALID_HANDLE_VALUE) ::WaitNamedPipeW(names.pipe.c_str(), 50);
    }
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ::WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
    char reply[2];
    // Dropped: no acknowledgement, the pipe is closed on us.
    EXPECT_FALSE(::ReadFile(pipe, reply, sizeof reply, &n, nullptr) && n > 0);
    ::CloseHandle(pipe);
  };
  send_raw(std::string("\xff\xff\xff\x7f", 4));  // a length far past the limit
  send_raw(std::string("\x03\x00\x00\x00" "abc", 7));  // not a message
  auto later = PipeInstance::acquire(names, {{"--background"}, "C:\\", ""}, {});
  ASSERT_TRUE(later) << later.error();
  ASSERT_TRUE(std::holds_alternative<SingleInstanceListener::Secondary>(*later))
      << std::get<SingleInstanceListener::Unreachable>(*later).reason;
  auto got = inbox.wait();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->args, std::vector<std::string>{"--background"});
  EXPECT_EQ(inbox.size(), 1u);
}

// The later start as a program of its own (this suite, started again on the test below).
TEST(PipeInstance, DISABLED_LaterStartInAnotherProcess) {
  const wchar_t* folder = ::_wgetenv(L"QUORVAL_INSTANCE_FOLDER");
  ASSERT_NE(folder, nullptr);
  auto later = PipeInstance::acquire(names_for(std::filesystem::path(folder)),
                                     {{"from-another-process"}, "C:\\", ""}, {});
  ASSERT_TRUE(later) << later.error();
  ASSERT_TRUE(std::holds_alternative<SingleInstanceListener::Secondary>(*later))
      << std::get<SingleInstanceListener::Unreachable>(*later).reason;
}

TEST(PipeInstance, AStartInAnotherProcessReachesTheRunningOne) {
  test::TempFolder data;
  Inbox inbox;
  auto first = PipeInstance::acquire(names_for(data.path()), {}, inbox.callback());
  ASSERT_TRUE(first) << first.error();
  ::SetEnvironmentVariableW(L"QUORVAL_INSTANCE_FOLDER", data.path().c_str());
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  core::windows::StartRequest later;
  later.program = std::filesystem::path(std::wstring(self, n));
  later.args = {"--gtest_also_run_disabled_tests", "--gtest_filter=PipeInstance.DISABLED_LaterStartInAnotherProcess"};
  auto started = core::windows::start_process(later);
  ASSERT_TRUE(started) << started.error().message;
  auto code = core::windows::wait_for_exit(started->process, 30s);
  ::CloseHandle(started->process);
  EXPECT_EQ(code, 0u);
  auto got = inbox.wait();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->args, std::vector<std::string>{"from-another-process"});
}

TEST(PipeInstance, TheMessageFormatRefusesWhatIsNotExactlyOneMessage) {
  const InstanceMessage m{{"a", ""}, "cwd", "t"};
  const std::string wire = encode_instance_message(m);
  auto back = decode_instance_message(std::string_view(wire).substr(4));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, m.args);
  for (std::string_view bad : {std::string_view(wire).substr(4, wire.size() - 5), std::string_view("\xff\xff\xff\xff", 4),
                               std::string_view()}) {
    EXPECT_FALSE(decode_instance_message(bad));
  }
  EXPECT_FALSE(decode_instance_message(std::string(wire.substr(4)) + "x"));
}

}  // namespace
}  // namespace quorval::shell
