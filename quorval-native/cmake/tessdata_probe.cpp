// Run once when the build is configured: prints the file Tesseract reads for English when
// TESSDATA_PREFIX is not set, so the helper can find the model without loading the library.
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include <tesseract/baseapi.h>

namespace {
std::string seen;
bool note(const char* filename, std::vector<char>*) {
  seen = filename ? filename : "";
  return false;  // nothing is parsed
}
}  // namespace

int main() {
  ::unsetenv("TESSDATA_PREFIX");
  {
    tesseract::TessBaseAPI api;
    (void)api.SetVariable("debug_file", "/dev/null");
    (void)api.Init(nullptr, 0, "eng", tesseract::OEM_LSTM_ONLY, nullptr, 0, nullptr, nullptr, false, note);
    api.End();
  }
  std::fputs(seen.c_str(), stdout);
  return seen.empty() ? 1 : 0;
}
