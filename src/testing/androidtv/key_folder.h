// A fresh key folder for a test: made under /tmp (optionally holding an
// "adbkey"), set as the process's key folder, and removed again.
//
// Thread safety: a KeyFolder belongs to the test's thread.
#ifndef TX_TESTING_ANDROIDTV_KEY_FOLDER_H_
#define TX_TESTING_ANDROIDTV_KEY_FOLDER_H_

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "drivers/androidtv/key.h"

namespace tx::testing {

class KeyFolder {
 public:
  explicit KeyFolder(const std::string& adbkey = "") {
    char tmpl[] = "/tmp/tx-adbkey-XXXXXX";
    dir_ = mkdtemp(tmpl);
    if (!adbkey.empty()) {
      EXPECT_TRUE(fs::WriteFile(path(), adbkey, 0600));
    }
    androidtv::SetKeyDir(dir_);
  }
  ~KeyFolder() {
    androidtv::SetKeyDir(".");
    std::filesystem::remove_all(dir_);
  }
  KeyFolder(const KeyFolder&) = delete;
  KeyFolder& operator=(const KeyFolder&) = delete;

  std::string path() const { return dir_ + "/adbkey"; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

}  // namespace tx::testing

#endif  // TX_TESTING_ANDROIDTV_KEY_FOLDER_H_
