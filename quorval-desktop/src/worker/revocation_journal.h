#pragma once

// Folder revocations that hold even when the settings file cannot be saved (a full disk). Beside the
// settings file lies "<settings stem>.revoked", a file of fixed size whose blocks are set aside while
// there is room (before any grant is made). A revocation the settings file could not take is written
// into one of its slots in place and synced: an overwrite of blocks the file already owns needs no new
// space, unlike the settings file's replacing write. At start the ids it names are dropped from the
// grants read from the settings file, so a restart never brings a revoked folder back. Once a save of
// the settings file succeeds, the slots are emptied again.
//
// Slot format: 64 bytes, "revoked <id> <8 hex digits of the id's FNV-1a hash>" padded with spaces and
// ended by a newline; an empty slot is 63 spaces and a newline. A slot torn by a crash fails its check
// and is ignored (its revocation was never answered as done).
//
// Not thread-safe: the worker calls it under its lock.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quorval::worker {

inline constexpr std::size_t kRevocationSlotSize = 64;
inline constexpr std::size_t kRevocationSlots = 64;
inline constexpr std::size_t kRevocationFileSize = kRevocationSlotSize * kRevocationSlots;

// The journal's path for a settings file: "device-worker.json" gives "device-worker.revoked".
std::filesystem::path revocation_journal_path(const std::filesystem::path& settings_path);

class RevocationJournal {
 public:
  RevocationJournal() = default;  // no file (no settings file either): nothing to keep
  explicit RevocationJournal(std::filesystem::path file) : file_(std::move(file)) {}

  // The ids the file holds (read without following a link, capped at its size). A missing file, or
  // one that is not ours or of the wrong size, holds none; its problem is logged.
  std::set<std::string> load();

  // Makes sure the file exists at its full size, so that a later `record` needs no new space. Done
  // already, or no file: nothing is written.
  std::expected<void, std::string> reserve();
  bool reserved() const { return reserved_; }

  // Writes `id` into the next free slot in place and syncs it. Fails when there is no reserved file,
  // no free slot, or an id that does not fit a slot.
  std::expected<void, std::string> record(std::string_view id);

  // Whether any slot is in use.
  bool holds_entries() const { return used_ > 0; }

  // Empties every slot in place (after the settings file took the revocations). A failure leaves the
  // entries, which only name ids that are gone already.
  std::expected<void, std::string> clear();

 private:
  std::optional<std::filesystem::path> file_;
  bool reserved_ = false;
  std::size_t used_ = 0;  // slots in use, counted from the front
};

}  // namespace quorval::worker
