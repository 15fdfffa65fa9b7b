#pragma once

// The remote-debugging (DevTools) connection: no session, no broker and its locks free when
// registered; it lives as long as the program.
//
// Fixed after construction: `options`. Each other field is a lock of its own. Lock order within a
// connect: the transport gate, then `connect_lock` (only ever taken without waiting: a connect or a
// disconnect is under way), then `session` (held only for a test or an update, never across a
// wait), then `broker` (held through the opening of Chrome's WebSocket and the attach), then
// `session` again. The relay reader task never touches this state; it only ends, and the next
// connect or disconnect sees its task finished.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

#include "chrome/devtools_broker.h"
#include "chrome_extension/environment.h"
#include "core/runtime.h"
#include "core/sync.h"

namespace quorval::chrome {

inline constexpr std::string_view kChromeStatePoisoned = "chrome state poisoned";

// The current DevTools session: its id and the task that serves it (its relay reader).
struct ChromeSession {
  std::string session_id;
  core::TaskHandle<void> task;
};

// The running broker of the broker slot. `stopping` is set once a session that used it has asked it
// to stop: such a broker is as good as finished, since its task ends at its next await.
struct BrokerSlot {
  ChromeBroker broker;
  std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);

  bool running() const { return broker.task.valid() && !broker.task.is_finished() && !stopping->load(); }
};

struct ChromeState {
  static constexpr std::string_view type_name = "quorval_desktop_lib::chrome::ChromeState";

  struct Options {
    chrome_extension::EnvLookup env;                       // empty: the process environment
    std::string service_domain;                            // empty: the configured product domain
    std::shared_ptr<boost::asio::ssl::context> relay_tls;  // empty: the system's trust store
  };

  ChromeState() : ChromeState(Options{}) {}
  explicit ChromeState(Options o);

  const Options options;

  core::PoisonLock<std::optional<ChromeSession>> session{std::string(kChromeStatePoisoned)};
  core::AsyncMutex<> connect_lock;
  core::AsyncMutex<std::optional<BrokerSlot>> broker;
  // One numbering of broker clients for the life of the program; the first gets 1.
  std::atomic<std::uint64_t> next_client_id{0};
};

}  // namespace quorval::chrome
