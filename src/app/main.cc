// The tarnixhub program. The build facts come from compile definitions:
// TX_VERSION, and for test builds TX_TEST_COPY and TX_TEST_MARK.
#include <string>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "app/entry.h"
#include "base/process.h"

#ifndef TX_VERSION
#define TX_VERSION "dev"
#endif
#ifndef TX_TEST_COPY
#define TX_TEST_COPY ""
#endif
#ifndef TX_TEST_MARK
#define TX_TEST_MARK ""
#endif

// Malloc arenas, at most: glibc gives each busy thread an arena of its own
// (up to eight per core), and each keeps some hundred kB of freed memory.
// The hub's threads mostly wait (a receiver connection, its timers), so a
// few arenas serve them: idle memory falls by about 2.5 MiB, and the
// request paths allocate too little to queue on the arena locks. (Two
// arenas halve the device listing's throughput.)
constexpr int kMallocArenas = 4;

int main(int argc, char** argv) {
#ifdef __GLIBC__
  mallopt(M_ARENA_MAX, kMallocArenas);
#endif
  // On Windows read from the system in UTF-16, so a path such as
  // C:\Users\Jürgen comes through whatever the code page.
  std::vector<std::string> args = tx::ProgramArgs(argc, argv);
  tx::app::BuildInfo build{
      .version = TX_VERSION, .test_copy = TX_TEST_COPY, .test_mark = TX_TEST_MARK};
  return tx::app::Run(args, build);
}
