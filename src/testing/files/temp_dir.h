// Temporary folders and small file checks for tests.
//
// Thread safety: a TempDir belongs to the test that made it; the functions
// are thread-safe.
#ifndef TX_TESTING_FILES_TEMP_DIR_H_
#define TX_TESTING_FILES_TEMP_DIR_H_

#include <sys/stat.h>

#include <string>
#include <string_view>

namespace tx::testing {

// A fresh folder under the system's temporary folder, named from `prefix`,
// removed with everything in it when the TempDir goes. path() is "" when
// the folder could not be made (the test then fails at its first use).
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tx-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `name` inside the folder.
  std::string Sub(std::string_view name) const;

 private:
  std::string path_;
};

// The whole content of the file at `path`, or "<missing>" when it can't be read.
std::string FileText(const std::string& path);

// The permission bits of the file at `path`, or 0 when it doesn't exist.
mode_t FileMode(const std::string& path);

}  // namespace tx::testing

#endif  // TX_TESTING_FILES_TEMP_DIR_H_
