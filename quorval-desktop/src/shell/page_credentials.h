#pragma once

// The page's credential commands (get, set, delete of a key) over the OS credential store. On a
// computer without a keyring (no Secret Service) the program still works: a value the page saves is
// kept in memory for this run only, the answer to `set` says it was not remembered, and reads answer
// from that memory (nothing could have been kept before). A store that is there but fails still
// answers with its sentence.
//
// Thread-safe: the in-memory values are guarded by `mutex_`. The calls block on the store: run them
// on the blocking pool.

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/credential_store.h"

namespace quorval::shell {

// The answer of `set` when the value lives in memory only.
inline constexpr std::string_view kNotRemembered = R"({"remembered":false})";

class PageCredentials {
 public:
  PageCredentials(std::shared_ptr<core::CredentialStore> store, std::string service);

  // `op` is "get", "set" (with the value as JSON text) or "delete". The answer is JSON text for the
  // page, or one sentence.
  std::expected<std::string, std::string> call(std::string_view op, const std::string& key,
                                               const std::string& value_json);

 private:
  const std::shared_ptr<core::CredentialStore> store_;
  const std::string service_;
  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> memory_;  // guarded by mutex_: key -> JSON text
};

}  // namespace quorval::shell
