#include "run.h"

int main(int argc, char** argv) { return quorval::run(argc, argv); }
