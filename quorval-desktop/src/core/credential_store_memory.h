#pragma once

// An in-memory credential store for tests, with failure injection. Entries and injected failures are
// guarded by one mutex.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/credential_store.h"

namespace quorval::core {

class MemoryCredentialStore final : public CredentialStore,
                                    public std::enable_shared_from_this<MemoryCredentialStore> {
 public:
  enum class Op { get, set, remove };

  std::expected<std::optional<std::string>, CredentialError> get(std::string_view service,
                                                                 std::string_view account) override;
  std::expected<void, CredentialError> set(std::string_view service, std::string_view account,
                                           std::string_view secret) override;
  std::expected<void, CredentialError> remove(std::string_view service, std::string_view account) override;

  // The next `times` calls of `op` fail with `error` (before touching the entries).
  void fail_next(Op op, CredentialError error, std::size_t times = 1);
  // While set, every call fails with this error.
  void fail_always(std::optional<CredentialError> error);
  // While locked the store behaves like a locked keyring: an entry that exists cannot be read, replaced or
  // deleted ("locked"), a missing one reads as absent, and nothing new can be stored.
  void set_locked(bool locked);
  // Watchers are told of every change of the two above (the store's lock and its failures).
  std::shared_ptr<void> watch_changes(std::function<void()> changed) override;
  std::size_t calls(Op op) const;
  std::size_t size() const;

 private:
  std::optional<CredentialError> injected(Op op);  // caller holds mutex_
  void changed();                                  // caller does not hold mutex_

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;   // guarded by mutex_
  std::map<Op, std::pair<CredentialError, std::size_t>> next_failures_;  // guarded by mutex_
  std::optional<CredentialError> always_;                                // guarded by mutex_
  bool locked_ = false;                                                  // guarded by mutex_
  std::map<Op, std::size_t> calls_;                                      // guarded by mutex_
  std::uint64_t next_watcher_ = 0;                                       // guarded by mutex_
  std::map<std::uint64_t, std::function<void()>> watchers_;              // guarded by mutex_
};

}  // namespace quorval::core
