#include "shell/pipe_instance.h"

#include <aclapi.h>
#include <sddl.h>

#include <cstdint>
#include <cwctype>

#include "core/logging.h"
#include "core/thread_name.h"
#include "core/windows_text.h"

namespace quorval::shell {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kAck = "ok";

auto instance_log() {
  return core::logger("quorval_desktop_lib::shell::single_instance");
}

struct LocalFreer {
  void operator()(void* p) const { ::LocalFree(p); }
};

// This process's user as a SID string ("S-1-5-21-…").
std::expected<std::wstring, std::string> user_sid_of_token(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size ? size : 1);
  if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
    return std::unexpected(core::windows::error_text(::GetLastError()));
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text))
    return std::unexpected(core::windows::error_text(::GetLastError()));
  std::unique_ptr<void, LocalFreer> held(text);
  return std::wstring(text);
}

std::expected<std::wstring, std::string> process_user_sid(DWORD pid) {
  HANDLE process = pid == ::GetCurrentProcessId() ? ::GetCurrentProcess()
                                                   : ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return std::unexpected(core::windows::error_text(::GetLastError()));
  HANDLE token = nullptr;
  const BOOL opened = ::OpenProcessToken(process, TOKEN_QUERY, &token);
  const DWORD code = ::GetLastError();
  if (process != ::GetCurrentProcess()) ::CloseHandle(process);
  if (!opened) return std::unexpected(core::windows::error_text(code));
  auto sid = user_sid_of_token(token);
  ::CloseHandle(token);
  return sid;
}

// A descriptor owned by this user that lets this user alone in (and takes no inherited entries). The
// owner is named: an administrator's objects would otherwise be owned by the Administrators group.
struct OwnOnly {
  std::unique_ptr<void, LocalFreer> descriptor;
  SECURITY_ATTRIBUTES attributes{};
};
std::expected<OwnOnly, std::string> own_only(const std::wstring& sid) {
  const std::wstring sddl = L"O:" + sid + L"D:P(A;;GA;;;" + sid + L")";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
    return std::unexpected(core::windows::error_text(::GetLastError()));
  OwnOnly out;
  out.descriptor.reset(sd);
  out.attributes.nLength = sizeof out.attributes;
  out.attributes.lpSecurityDescriptor = sd;
  out.attributes.bInheritHandle = FALSE;
  return out;
}

// The owner of a kernel object as a SID string.
std::expected<std::wstring, std::string> object_owner(HANDLE object) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD status =
      ::GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
  if (status != ERROR_SUCCESS) return std::unexpected(core::windows::error_text(status));
  std::unique_ptr<void, LocalFreer> held(sd);
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(owner, &text)) return std::unexpected(core::windows::error_text(::GetLastError()));
  std::unique_ptr<void, LocalFreer> text_held(text);
  return std::wstring(text);
}

std::uint64_t fnv1a(std::wstring_view text) {
  std::uint64_t h = 1469598103934665603ull;
  for (wchar_t c : text) {
    for (int shift = 0; shift < 16; shift += 8) {
      h ^= static_cast<std::uint8_t>((static_cast<std::uint32_t>(c) >> shift) & 0xff);
      h *= 1099511628211ull;
    }
  }
  return h;
}

// One overlapped read or write, ended by the deadline or by `stop`: true when it moved all of `size`.
bool transfer(HANDLE pipe, bool reading, void* data, DWORD size, Clock::time_point deadline, HANDLE stop) {
  auto* bytes = static_cast<char*>(data);
  DWORD done = 0;
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!event) return false;
  bool ok = true;
  while (ok && done < size) {
    OVERLAPPED ov{};
    ov.hEvent = event;
    ::ResetEvent(event);
    DWORD n = 0;
    BOOL started = reading ? ::ReadFile(pipe, bytes + done, size - done, &n, &ov)
                           : ::WriteFile(pipe, bytes + done, size - done, &n, &ov);
    if (!started && ::GetLastError() != ERROR_IO_PENDING) {
      ok = false;
      break;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    HANDLE waits[2] = {event, stop};
    const DWORD w = ::WaitForMultipleObjects(stop ? 2 : 1, waits, FALSE, left > 0 ? static_cast<DWORD>(left) : 0);
    if (w != WAIT_OBJECT_0) {
      ::CancelIoEx(pipe, &ov);
      ::GetOverlappedResult(pipe, &ov, &n, TRUE);
      ok = false;
      break;
    }
    if (!::GetOverlappedResult(pipe, &ov, &n, FALSE) || n == 0) {
      ok = false;
      break;
    }
    done += n;
  }
  ::CloseHandle(event);
  return ok;
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
bool get_u32(std::string_view& in, std::uint32_t& v) {
  if (in.size() < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  in.remove_prefix(4);
  return true;
}
void put_text(std::string& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}
bool get_text(std::string_view& in, std::string& s) {
  std::uint32_t n = 0;
  if (!get_u32(in, n) || n > in.size()) return false;
  s.assign(in.substr(0, n));
  in.remove_prefix(n);
  return true;
}

// A client of the pipe, connected within the deadline: the file, or nullopt with the reason.
std::expected<HANDLE, std::string> connect_pipe(const std::wstring& name, Clock::time_point deadline) {
  for (;;) {
    // Identification only: the serving process may see who we are, never act as us.
    HANDLE pipe = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) return pipe;
    const DWORD code = ::GetLastError();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::unexpected("the running instance did not answer in time");
    if (code == ERROR_PIPE_BUSY) {
      ::WaitNamedPipeW(name.c_str(), static_cast<DWORD>(std::min<long long>(left, 100)));
    } else if (code == ERROR_FILE_NOT_FOUND) {
      ::Sleep(20);  // the first start made its mutex and is about to serve its pipe
    } else {
      return std::unexpected("the running instance's pipe cannot be opened: " + core::windows::error_text(code));
    }
  }
}

}  // namespace

std::string encode_instance_message(const InstanceMessage& m) {
  std::string body;
  put_u32(body, static_cast<std::uint32_t>(m.args.size()));
  for (const auto& a : m.args) put_text(body, a);
  put_text(body, m.cwd);
  put_text(body, m.activation_token);
  std::string out;
  put_u32(out, static_cast<std::uint32_t>(body.size()));
  return out + body;
}

std::optional<InstanceMessage> decode_instance_message(std::string_view in) {
  InstanceMessage m;
  std::uint32_t count = 0;
  if (!get_u32(in, count) || count > in.size() / 4) return std::nullopt;
  m.args.resize(count);
  for (auto& a : m.args)
    if (!get_text(in, a)) return std::nullopt;
  if (!get_text(in, m.cwd) || !get_text(in, m.activation_token) || !in.empty()) return std::nullopt;
  return m;
}

std::expected<InstanceNames, std::string> instance_names(const std::string& identifier,
                                                         const std::filesystem::path& data_dir) {
  auto sid = process_user_sid(::GetCurrentProcessId());
  if (!sid) return std::unexpected("this user is not known: " + sid.error());
  auto id = core::windows::to_wide(identifier);
  if (!id || id->empty() || id->find_first_of(L"\\/:") != std::wstring::npos)
    return std::unexpected(std::string("the program's identifier cannot name a pipe"));
  if (data_dir.empty()) return std::unexpected(std::string("no data folder"));
  std::error_code ec;
  std::wstring folder = std::filesystem::absolute(data_dir, ec).lexically_normal().make_preferred().wstring();
  if (ec) return std::unexpected("the data folder cannot be resolved: " + ec.message());
  while (folder.size() > 3 && (folder.back() == L'\\')) folder.pop_back();
  for (auto& c : folder) c = static_cast<wchar_t>(std::towlower(c));
  wchar_t digest[17];
  swprintf(digest, 17, L"%016llx", static_cast<unsigned long long>(fnv1a(folder)));
  const std::wstring base = L"Quorval-" + *id + L"-" + *sid + L"-" + digest;
  return InstanceNames{L"Global\\" + base, L"\\\\.\\pipe\\" + base};
}

std::expected<PipeInstance::Outcome, std::string> PipeInstance::acquire(
    const InstanceNames& names, const InstanceMessage& message, std::function<void(InstanceMessage)> on_message,
    std::chrono::milliseconds exchange_deadline) {
  auto sid = process_user_sid(::GetCurrentProcessId());
  if (!sid) return std::unexpected("this user is not known: " + sid.error());
  auto security = own_only(*sid);
  if (!security) return std::unexpected("cannot make the single-instance objects private: " + security.error());

  HANDLE mutex = ::CreateMutexW(&security->attributes, FALSE, names.mutex.c_str());
  const DWORD code = ::GetLastError();
  if (!mutex) {
    if (code == ERROR_ACCESS_DENIED) return std::unexpected(std::string("another user holds the single-instance name"));
    return std::unexpected("cannot make the single-instance mutex: " + core::windows::error_text(code));
  }
  if (code != ERROR_ALREADY_EXISTS) {
    // First: the pipe is ours only when no other process made that name first.
    HANDLE pipe = ::CreateNamedPipeW(
        names.pipe.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096, 4096, 0,
        &security->attributes);
    if (pipe == INVALID_HANDLE_VALUE) {
      const DWORD pipe_code = ::GetLastError();
      ::CloseHandle(mutex);
      return std::unexpected("another program holds the single-instance pipe: " + core::windows::error_text(pipe_code));
    }
    HANDLE stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!stop) {
      ::CloseHandle(pipe);
      ::CloseHandle(mutex);
      return std::unexpected(std::string("cannot make the single-instance stop event"));
    }
    return Outcome(std::unique_ptr<PipeInstance>(
        new PipeInstance(mutex, pipe, stop, std::move(on_message), exchange_deadline)));
  }

  // A later start: the running instance must be this user's before it is told anything.
  auto owner = object_owner(mutex);
  ::CloseHandle(mutex);
  if (!owner) return std::unexpected("the single-instance mutex cannot be checked: " + owner.error());
  if (*owner != *sid) return std::unexpected(std::string("another user holds the single-instance name"));
  const auto deadline = Clock::now() + exchange_deadline;
  const std::string wire = encode_instance_message(message);
  if (wire.size() - 4 > kMaxInstanceMessage) return std::unexpected(std::string("the start's message is too long"));
  // The one pipe end serves one start at a time: a start that met it while it was letting the last
  // one go (and was dropped unheard) tries again, until the deadline. The running instance takes a
  // message only after acknowledging it, so a repeat is at worst a second "show the window".
  for (;;) {
    auto pipe = connect_pipe(names.pipe, deadline);
    if (!pipe) return Outcome(SingleInstanceListener::Unreachable{pipe.error()});
    ULONG server = 0;
    auto server_sid = ::GetNamedPipeServerProcessId(*pipe, &server)
                          ? process_user_sid(server)
                          : std::expected<std::wstring, std::string>(std::unexpect, "no server");
    if (!server_sid || *server_sid != *sid) {
      ::CloseHandle(*pipe);
      return std::unexpected(std::string("another user serves the single-instance pipe"));
    }
    std::string out = wire;
    char ack[2] = {};
    const bool delivered = transfer(*pipe, false, out.data(), static_cast<DWORD>(out.size()), deadline, nullptr) &&
                           transfer(*pipe, true, ack, sizeof ack, deadline, nullptr) &&
                           std::string_view(ack, sizeof ack) == kAck;
    ::CloseHandle(*pipe);
    if (delivered) break;
    if (Clock::now() + std::chrono::milliseconds(20) >= deadline)
      return Outcome(SingleInstanceListener::Unreachable{"the running instance did not take the message"});
    ::Sleep(20);
  }
  return Outcome(SingleInstanceListener::Secondary{});
}

PipeInstance::PipeInstance(HANDLE mutex, HANDLE pipe, HANDLE stop, std::function<void(InstanceMessage)> on_message,
                           std::chrono::milliseconds deadline)
    : mutex_(mutex), pipe_(pipe), stop_(stop), on_message_(std::move(on_message)), exchange_deadline_(deadline) {
  thread_ = std::thread([this] {
    core::name_this_thread("quorval-instance");
    serve();
  });
}

PipeInstance::~PipeInstance() {
  ::SetEvent(stop_);
  thread_.join();
  ::CloseHandle(pipe_);
  ::CloseHandle(stop_);
  ::CloseHandle(mutex_);
}

void PipeInstance::serve() {
  HANDLE connected = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  for (;;) {
    OVERLAPPED ov{};
    ov.hEvent = connected;
    ::ResetEvent(connected);
    bool ready = ::ConnectNamedPipe(pipe_, &ov) != 0;
    if (!ready) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_PIPE_CONNECTED) {
        ready = true;
      } else if (code == ERROR_IO_PENDING) {
        HANDLE waits[2] = {connected, stop_};
        if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
          ::CancelIoEx(pipe_, &ov);
          DWORD n = 0;
          ::GetOverlappedResult(pipe_, &ov, &n, TRUE);
          break;
        }
        DWORD n = 0;
        ready = ::GetOverlappedResult(pipe_, &ov, &n, FALSE) != 0;
      } else {
        instance_log()->warn("single instance: the pipe cannot take a start: {}", core::windows::error_text(code));
        if (::WaitForSingleObject(stop_, 200) == WAIT_OBJECT_0) break;
      }
    }
    if (ready) {
      const auto deadline = Clock::now() + exchange_deadline_;
      ULONG client = 0;
      // Only this user's starts are heard; the pipe's access list already keeps others out.
      auto client_sid = ::GetNamedPipeClientProcessId(pipe_, &client) ? process_user_sid(client)
                                                                      : std::expected<std::wstring, std::string>(std::unexpect, "");
      auto own = process_user_sid(::GetCurrentProcessId());
      std::uint32_t length = 0;
      unsigned char prefix[4] = {};
      std::optional<InstanceMessage> message;
      if (client_sid && own && *client_sid == *own &&
          transfer(pipe_, true, prefix, 4, deadline, stop_)) {
        length = static_cast<std::uint32_t>(prefix[0]) | static_cast<std::uint32_t>(prefix[1]) << 8 |
                 static_cast<std::uint32_t>(prefix[2]) << 16 | static_cast<std::uint32_t>(prefix[3]) << 24;
        // Refused before anything of that size is held.
        if (length <= kMaxInstanceMessage) {
          std::string body(length, '\0');
          if (length == 0 || transfer(pipe_, true, body.data(), length, deadline, stop_))
            message = decode_instance_message(body);
        }
      }
      if (message) {
        std::string ack(kAck);
        // The start is taken once its sender knows it: acknowledged, then handed on. Letting the peer
        // go drops whatever it has not read yet, so the acknowledgement is waited out first: the
        // peer closes its end once it has read it (a read here then ends).
        if (transfer(pipe_, false, ack.data(), static_cast<DWORD>(ack.size()), deadline, stop_)) {
          char rest = 0;
          const bool more = transfer(pipe_, true, &rest, 1, deadline, stop_);
          if (!more && on_message_) on_message_(std::move(*message));
        }
      }
      ::DisconnectNamedPipe(pipe_);
    }
    if (::WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0) break;
  }
  ::CloseHandle(connected);
}

}  // namespace quorval::shell
