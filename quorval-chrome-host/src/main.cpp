#include "host.hpp"

int main(int argc, char** argv) {
  return quorval::chrome_host::run_host(argc, argv, quorval::chrome_host::process_environment());
}
