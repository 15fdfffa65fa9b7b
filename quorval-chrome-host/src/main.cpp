#include <cstdio>

int main() {
  std::fprintf(stderr, "quorval-chrome-host %s\n", QUORVAL_VERSION);
  return 0;
}
