#include "worker/revocation_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/logging.h"
#include "core/private_file.h"
#include "worker/worker_settings.h"

namespace quorval::worker {
namespace {

constexpr std::string_view kRevokedMark = "revoked ";
// "revoked " + id + " " + 8 hex digits must leave the newline its place.
constexpr std::size_t kMaxRevokedIdLength = kRevocationSlotSize - 1 - kRevokedMark.size() - 1 - 8;

std::uint32_t journal_hash(std::string_view s) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

std::string empty_journal_slot() {
  std::string slot(kRevocationSlotSize - 1, ' ');
  slot += '\n';
  return slot;
}

std::string empty_journal() {
  std::string all;
  all.reserve(kRevocationFileSize);
  for (std::size_t i = 0; i < kRevocationSlots; ++i) all += empty_journal_slot();
  return all;
}

bool fits_journal_slot(std::string_view id) {
  if (id.empty() || id.size() > kMaxRevokedIdLength) return false;
  for (unsigned char c : id) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

std::string journal_slot_for(std::string_view id) {
  char hash[9];
  std::snprintf(hash, sizeof hash, "%08x", journal_hash(id));
  std::string slot(kRevokedMark);
  slot += id;
  slot += ' ';
  slot += hash;
  slot.resize(kRevocationSlotSize - 1, ' ');
  slot += '\n';
  return slot;
}

// The id a slot names; none for a slot that is empty or fails its check.
std::optional<std::string> journal_id_in(std::string_view slot) {
  if (!slot.starts_with(kRevokedMark)) return std::nullopt;
  auto rest = slot.substr(kRevokedMark.size());
  auto space = rest.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string id(rest.substr(0, space));
  if (!fits_journal_slot(id) || journal_slot_for(id) != slot) return std::nullopt;
  return id;
}

std::string journal_sentence(const char* what, int error) {
  return std::string(what) + " (" + std::strerror(error) + ")";
}

// Overwrites bytes the file already holds, in place, and syncs them. Only a regular file of this
// user's, no link, at exactly the reserved size: anything else is not the file we set aside.
std::expected<void, std::string> overwrite_journal(const std::filesystem::path& file, std::size_t offset,
                                                   std::string_view bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(journal_sentence("Cannot open the revocation record", errno));
  struct stat st {};
  std::expected<void, std::string> result;
  if (::fstat(fd, &st) != 0) {
    result = std::unexpected(journal_sentence("Cannot check the revocation record", errno));
  } else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
             static_cast<std::size_t>(st.st_size) != kRevocationFileSize) {
    result = std::unexpected(std::string("The revocation record is not the file set aside for it"));
  } else {
    std::size_t done = 0;
    while (done < bytes.size()) {
      auto n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        result = std::unexpected(journal_sentence("Cannot write the revocation record", n < 0 ? errno : EIO));
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    if (result && ::fdatasync(fd) != 0)
      result = std::unexpected(journal_sentence("Cannot sync the revocation record", errno));
  }
  ::close(fd);
  return result;
}

}  // namespace

std::filesystem::path revocation_journal_path(const std::filesystem::path& settings_path) {
  return settings_path.parent_path() / (settings_path.stem().string() + ".revoked");
}

std::set<std::string> RevocationJournal::load() {
  std::set<std::string> ids;
  reserved_ = false;
  used_ = 0;
  if (!file_) return ids;
  auto read = core::read_state_file(*file_, kRevocationFileSize);
  if (!read) {
    core::logger(kSettingsLogTarget)->warn("folder revocation record unusable: {}", read.error().message);
    return ids;
  }
  if (!*read) return ids;
  const std::string& text = **read;
  if (text.size() != kRevocationFileSize) {
    core::logger(kSettingsLogTarget)
        ->warn("folder revocation record has the wrong size ({} bytes)", text.size());
    return ids;
  }
  reserved_ = true;
  const auto empty = empty_journal_slot();
  for (std::size_t i = 0; i < kRevocationSlots; ++i) {
    std::string_view slot(text.data() + i * kRevocationSlotSize, kRevocationSlotSize);
    if (slot == empty) continue;
    used_ = i + 1;  // a torn slot stays in use: the next one is written after it
    if (auto id = journal_id_in(slot)) {
      ids.insert(std::move(*id));
    } else {
      core::logger(kSettingsLogTarget)->warn("folder revocation record: slot {} is damaged and ignored", i);
    }
  }
  return ids;
}

std::expected<void, std::string> RevocationJournal::reserve() {
  // No file: no settings file either, so nothing is ever saved and nothing needs keeping.
  if (reserved_ || !file_) return {};
  // The one replacing write: new blocks, taken while a grant may still fail.
  auto written = core::write_state_file(*file_, empty_journal());
  if (!written) return std::unexpected(written.error());
  reserved_ = true;
  used_ = 0;
  return {};
}

std::expected<void, std::string> RevocationJournal::record(std::string_view id) {
  if (!file_ || !reserved_)
    return std::unexpected(std::string("No space was set aside to keep the revocation"));
  if (!fits_journal_slot(id))
    return std::unexpected(std::string("The grant's id cannot be kept in the revocation record"));
  if (used_ >= kRevocationSlots) return std::unexpected(std::string("The revocation record is full"));
  auto written = overwrite_journal(*file_, used_ * kRevocationSlotSize, journal_slot_for(id));
  // A failed write may have torn the slot: it is not reused.
  ++used_;
  return written;
}

std::expected<void, std::string> RevocationJournal::clear() {
  if (!file_ || !reserved_ || used_ == 0) return {};
  auto written = overwrite_journal(*file_, 0, empty_journal());
  if (written) used_ = 0;
  return written;
}

}  // namespace quorval::worker
