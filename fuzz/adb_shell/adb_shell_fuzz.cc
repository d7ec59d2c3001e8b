// Fuzz target: the readers of what an Android TV's shell commands print
// (the status probe, the screen's UI dump, the activity listing, the start
// command's answer), on the input as one command's output.
#include <cstddef>
#include <cstdint>

#include "fuzz/adb_shell/read_shell.h"
#include "fuzz/common/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tx::fuzz::ReadShellOutput(tx::fuzz::Text(data, size));
  return 0;
}
