#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace quorval::test {

// A small filesystem of its own (tmpfs), for a full disk and a read-only folder; only root can mount.
class SmallFilesystem {
 public:
  explicit SmallFilesystem(const std::filesystem::path& at, std::string size = "64k")
      : at_(at), options_("size=" + size + ",mode=0700") {
    std::filesystem::create_directories(at_);
    mounted_ = ::geteuid() == 0 && ::mount("tmpfs", at_.c_str(), "tmpfs", 0, options_.c_str()) == 0;
  }
  ~SmallFilesystem() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Writes a filler file until the filesystem has no byte left.
  void fill() const {
    std::ofstream out(at_ / "filler", std::ios::binary);
    const std::string block(1024, 'f');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
    }
    std::ofstream last(at_ / "filler-last", std::ios::binary);
    while (last.put('f') && last.flush()) {
    }
  }
  void make_room() const {
    std::filesystem::remove(at_ / "filler");
    std::filesystem::remove(at_ / "filler-last");
  }
  bool read_only(bool on) const {
    return ::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | (on ? MS_RDONLY : 0), options_.c_str()) == 0;
  }

 private:
  std::filesystem::path at_;
  std::string options_;
  bool mounted_ = false;
};

}  // namespace quorval::test
