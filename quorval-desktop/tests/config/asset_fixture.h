#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <brotli/encode.h>

#include "config/assets.h"

namespace quorval::config::testing {

// A small asset table built at test time, compressed like the build's.
class AssetFixture {
 public:
  struct File {
    std::string path;
    std::string plain;
  };

  explicit AssetFixture(std::vector<File> files) {
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });
    for (auto& f : files) {
      std::string out(BrotliEncoderMaxCompressedSize(f.plain.size()) + 16, '\0');
      std::size_t size = out.size();
      BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, f.plain.size(),
                            reinterpret_cast<const std::uint8_t*>(f.plain.data()), &size,
                            reinterpret_cast<std::uint8_t*>(out.data()));
      out.resize(size);
      paths_.push_back(f.path);
      compressed_.push_back(std::move(out));
      plain_sizes_.push_back(f.plain.size());
    }
    for (std::size_t i = 0; i < paths_.size(); ++i)
      table_.push_back({paths_[i], compressed_[i], plain_sizes_[i]});
  }

  EmbeddedAssets assets(ScriptHashes hashes = script_hashes({})) const { return {table_, std::move(hashes)}; }
  // Replaces the stored bytes of entry `i` with garbage.
  void damage(std::size_t i) {
    compressed_[i] = "not brotli at all";
    table_[i].compressed = compressed_[i];
  }

 private:
  std::vector<std::string> paths_;
  std::vector<std::string> compressed_;
  std::vector<std::size_t> plain_sizes_;
  std::vector<EmbeddedAsset> table_;
};

}  // namespace quorval::config::testing
