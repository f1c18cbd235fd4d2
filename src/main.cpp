#include <iostream>

#include "cli/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return korvanta::cli::RunContext(korvanta::core::Context::background(), args, std::cout,
                                   std::cerr);
}
