/*
 * Parses the command line and returns start()'s result or the parse error's status.
 */
#include <iostream>

#include "main/cli.hpp"
#include "main/startup.hpp"

int main(int argc, char** argv) {
  auto args = qf::app::parse_args(argc, argv, std::cout, std::cerr);
  if (!args) return args.error().status;
  return qf::app::start(*args);
}
