// Build step: the extension trust inventory of a packaged release folder, in the form the program
// embeds (see config/extension_trust_inventory.h). Usage: make_trust_inventory <release folder> <output.json>
// The output is replaced whole, so an interrupted build never leaves half an inventory behind.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "chrome_extension/trust_inventory.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: make_trust_inventory <release folder> <output.json>\n", stderr);
    return 2;
  }
  const fs::path folder = argv[1];
  const fs::path output = argv[2];
  auto inventory = quorval::chrome_extension::make_trust_inventory(folder);
  if (!inventory) {
    std::fprintf(stderr, "make_trust_inventory: %s\n", inventory.error().c_str());
    return 1;
  }
  const fs::path temporary = output.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << *inventory << '\n';
    out.close();
    if (!out) {
      std::fprintf(stderr, "make_trust_inventory: cannot write %s\n", temporary.c_str());
      return 1;
    }
  }
  std::error_code ec;
  fs::rename(temporary, output, ec);
  if (ec) {
    std::fprintf(stderr, "make_trust_inventory: cannot write %s: %s\n", output.c_str(), ec.message().c_str());
    return 1;
  }
  return 0;
}
