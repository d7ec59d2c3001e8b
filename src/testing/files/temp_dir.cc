// Temporary folders and small file checks for tests.
#include "testing/files/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

#include "base/fs.h"

namespace tx::testing {

TempDir::TempDir(std::string_view prefix) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  // Falls back to /tmp when the system reports no temporary folder.
  if (ec) base = "/tmp";
  std::string tmpl = (base / (std::string(prefix) + ".XXXXXX")).string();
  // mkdtemp replaces the trailing XXXXXX in place with a unique suffix and creates the folder;
  // when it fails, path_ stays empty.
  if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Sub(std::string_view name) const { return fs::Join(path_, name); }

std::string FileText(const std::string& path) {
  auto data = fs::ReadFile(path);
  return data ? *data : "<missing>";
}

mode_t FileMode(const std::string& path) {
  struct stat st {};
  // Masks to the owner, group and other permission bits, so a regular file with mode 0100644 gives
  // 0644.
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

}  // namespace tx::testing
