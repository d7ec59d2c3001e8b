// The tarnixhub program.
#include <malloc.h>

#include <string>
#include <vector>

#include "app/entry.h"

int main(int argc, char** argv) {
  // Every connection and device has a thread of its own, and glibc would
  // give most of them a memory arena of their own; two keep an idle hub
  // small without slowing what it does.
  mallopt(M_ARENA_MAX, 2);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return tx::app::Run(args);
}
