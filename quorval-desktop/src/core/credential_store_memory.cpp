#include "core/credential_store_memory.h"

namespace quorval::core {

namespace {
CredentialError locked_error() {
  return CredentialError{CredentialError::Kind::locked, "the keyring is locked"};
}
}  // namespace

std::optional<CredentialError> MemoryCredentialStore::injected(Op op) {
  ++calls_[op];
  if (always_) return always_;
  auto it = next_failures_.find(op);
  if (it == next_failures_.end()) return std::nullopt;
  auto error = it->second.first;
  if (--it->second.second == 0) next_failures_.erase(it);
  return error;
}

std::expected<std::optional<std::string>, CredentialError> MemoryCredentialStore::get(
    std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  if (auto e = injected(Op::get)) return std::unexpected(*e);
  auto it = entries_.find({std::string(service), std::string(account)});
  if (it == entries_.end()) return std::optional<std::string>();
  if (locked_) return std::unexpected(locked_error());
  return std::optional<std::string>(it->second);
}

std::expected<void, CredentialError> MemoryCredentialStore::set(std::string_view service,
                                                                std::string_view account,
                                                                std::string_view secret) {
  std::lock_guard lock(mutex_);
  if (auto e = injected(Op::set)) return std::unexpected(*e);
  if (locked_) return std::unexpected(locked_error());
  entries_[{std::string(service), std::string(account)}] = std::string(secret);
  return {};
}

std::expected<void, CredentialError> MemoryCredentialStore::remove(std::string_view service,
                                                                   std::string_view account) {
  std::lock_guard lock(mutex_);
  if (auto e = injected(Op::remove)) return std::unexpected(*e);
  if (locked_ && entries_.contains({std::string(service), std::string(account)}))
    return std::unexpected(locked_error());
  entries_.erase({std::string(service), std::string(account)});
  return {};
}

void MemoryCredentialStore::fail_next(Op op, CredentialError error, std::size_t times) {
  std::lock_guard lock(mutex_);
  if (times == 0) {
    next_failures_.erase(op);
    return;
  }
  next_failures_.insert_or_assign(op, std::make_pair(std::move(error), times));
}

void MemoryCredentialStore::fail_always(std::optional<CredentialError> error) {
  {
    std::lock_guard lock(mutex_);
    always_ = std::move(error);
  }
  changed();
}

void MemoryCredentialStore::set_locked(bool locked) {
  {
    std::lock_guard lock(mutex_);
    locked_ = locked;
  }
  changed();
}

std::shared_ptr<void> MemoryCredentialStore::watch_changes(std::function<void()> changed) {
  std::lock_guard lock(mutex_);
  const auto id = ++next_watcher_;
  watchers_.emplace(id, std::move(changed));
  auto self = weak_from_this();
  return std::shared_ptr<void>(nullptr, [self, id](void*) {
    if (auto store = self.lock()) {
      std::lock_guard held(store->mutex_);
      store->watchers_.erase(id);
    }
  });
}

void MemoryCredentialStore::changed() {
  std::vector<std::function<void()>> watchers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, f] : watchers_) watchers.push_back(f);
  }
  for (const auto& f : watchers) f();
}

std::size_t MemoryCredentialStore::calls(Op op) const {
  std::lock_guard lock(mutex_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

std::size_t MemoryCredentialStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace quorval::core
