#include "shell/page_credentials.h"

#include <algorithm>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/logging.h"

namespace quorval::shell {
namespace {

auto log() {
  return core::logger("quorval_desktop_lib::shell::credentials");
}

bool no_keyring(const core::CredentialError& e) {
  return e.kind == core::CredentialError::Kind::unavailable;
}

// A keyring that cannot be used for this call: none, one that did not answer in time, or a locked one.
// The page is answered at once and its secret kept for this run only.
bool keyring_unusable(const core::CredentialError& e) {
  return no_keyring(e) || e.kind == core::CredentialError::Kind::locked;
}

std::string as_page_json(const std::string& stored) {
  // A value kept by hand is answered as the text it is.
  if (auto parsed = core::parse_json(stored)) {
    if (auto text = core::write_json(*parsed)) return *text;
  }
  auto text = core::write_json(core::JsonValue(stored));
  return text ? *text : std::string("null");
}

}  // namespace

PageCredentials::PageCredentials(std::shared_ptr<core::CredentialStore> store, std::string service)
    : store_(std::move(store)), service_(std::move(service)) {}

std::expected<std::string, std::string> PageCredentials::call(std::string_view op, const std::string& key,
                                                              const std::string& value_json) {
  if (op == "get") {
    auto got = store_->get(service_, key);
    if (!got && keyring_unusable(got.error())) {
      std::lock_guard lock(mutex_);
      auto it = memory_.find(key);
      return it == memory_.end() ? std::string("null") : it->second;
    }
    if (!got) return std::unexpected("The secret could not be read: " + got.error().message);
    if (!*got) return std::string("null");
    return as_page_json(**got);
  }
  if (op == "set") {
    auto set = store_->set(service_, key, value_json);
    if (!set && keyring_unusable(set.error())) {
      log()->warn("the keyring cannot keep it ({}); the page's {} is kept for this run only",
                  set.error().message, key);
      std::lock_guard lock(mutex_);
      memory_.insert_or_assign(key, value_json);
      return std::string(kNotRemembered);
    }
    if (!set) return std::unexpected("The secret could not be saved: " + set.error().message);
    std::lock_guard lock(mutex_);
    memory_.erase(key);
    return std::string("null");
  }
  if (op == "delete") {
    {
      std::lock_guard lock(mutex_);
      memory_.erase(key);
    }
    auto removed = store_->remove(service_, key);
    // Without a keyring nothing was kept outside this run's memory.
    if (!removed && !no_keyring(removed.error()))
      return std::unexpected("The secret could not be deleted: " + removed.error().message);
    return std::string("null");
  }
  return std::unexpected("Command plugin:credentials|" + std::string(op) + " not found");
}

}  // namespace quorval::shell
