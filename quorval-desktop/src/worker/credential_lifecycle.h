#pragma once

// The device credential's lifecycle on this computer: present (kept in the keyring), pending removal
// (a sign-out or a revocation asked for it to go), removed. Sign-out, revocation and start-up all go
// through here, so that
//  - the pending mark is saved in the settings file before the keyring is asked to delete, and cleared
//    only once the delete is done: a kill -9 during a slow delete leaves the mark, and the next start
//    deletes before it reads;
//  - every retry at start-up reads the mark afresh, so a sign-out made while start-up waits for the
//    keyring is a removal there, never a read;
//  - a read begun before a sign-out or a sign-in is not used after it (the epoch moved).
// The epoch is atomic; the mark lives in the worker's settings, under the worker lock.

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/clock.h"

namespace quorval::worker {

class Worker;

// The waits between two tries while the keyring is locked or silent: doubling up to the longest. A
// change of the keyring ends a wait at once.
inline constexpr core::Duration kKeyringRetryFirst = std::chrono::seconds(5);
inline constexpr core::Duration kKeyringRetryLongest = std::chrono::minutes(2);

class CredentialLifecycle {
 public:
  // Moves with every sign-out, revocation and sign-in.
  std::uint64_t epoch() const { return epoch_.load(); }
  void changed() { epoch_.fetch_add(1); }

 private:
  std::atomic<std::uint64_t> epoch_{0};
};

// Whether a removal asked for earlier is still to be done.
bool credential_removal_pending(Worker& worker);

// Marks the stored credential for removal (saved in the settings file) before a sign-out's slow
// steps: a kill -9 while it waits for running work still leaves this computer signed out.
void mark_credential_removal(Worker& worker);

// Marks the removal pending (saved), deletes the stored credential on the blocking pool and clears the
// mark once the keyring let it go. The store's sentence when it kept the credential.
boost::asio::awaitable<std::expected<void, std::string>> remove_stored_credential(Worker& worker);

// The keyring now holds the credential just given: a removal asked for earlier no longer applies.
void credential_stored(Worker& worker);

}  // namespace quorval::worker
