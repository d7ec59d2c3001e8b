/*
 * Tests SecretBox in a fresh temporary folder per test: round trips, refusals of bad sealed text,
 * that Open never creates a key, and that a key file of the wrong size is moved aside and
 * replaced.
 */
#include "core/secret.h"

#include <filesystem>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/fs.h"

namespace tx::core {
namespace {

class SecretBoxTest : public ::testing::Test {
 protected:
  SecretBoxTest() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "secret_test.XXXXXX").string();
    // mkdtemp fills in the X's in place and creates the folder, so each test gets its own key
    // path.
    dir_ = ::mkdtemp(tmpl.data());
    key_path_ = fs::Join(dir_, "hub.key");
  }
  ~SecretBoxTest() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
  std::string key_path_;
};

TEST_F(SecretBoxTest, SealAndOpen) {
  SecretBox box(key_path_);
  EXPECT_FALSE(std::filesystem::exists(key_path_));
  // The cases cover one byte, non-ASCII text with quotes, a long value, and an embedded NUL, which
  // needs the two-argument constructor.
  for (std::string clear : {std::string("x"), std::string("pässwörd \"quoted\""),
                            std::string(1000, 'a'), std::string("\0b", 2)}) {
    Result<std::string> sealed = box.Seal(clear);
    ASSERT_TRUE(sealed) << sealed.error().message();
    EXPECT_TRUE(SecretBox::IsSealed(*sealed));
    // A short clear text may turn up inside base64 output by chance, so only texts of 8 bytes or
    // more are checked for absence.
    if (clear.size() >= 8) {
      EXPECT_EQ(sealed->find(clear), std::string::npos);
    }
    Result<std::string> again = box.Seal(clear);
    EXPECT_NE(*again, *sealed);  // a fresh nonce every time
    // A second box over the same key file opens what the first sealed.
    Result<std::string> opened = SecretBox(key_path_).Open(*sealed);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, clear);
  }
  struct stat st {};
  ASSERT_EQ(::stat(key_path_.c_str(), &st), 0);
  // The key file is made by the first Seal, with mode 0600 and exactly 32 bytes.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
}

TEST_F(SecretBoxTest, OpenRefusals) {
  SecretBox box(key_path_);
  Result<std::string> sealed = box.Seal("secret");
  ASSERT_TRUE(sealed);
  // Skipping the 5-character prefix leaves nonce, ciphertext and tag; for "secret" that is 12 + 6
  // + 16 = 34 bytes.
  std::string raw = *Base64Decode(sealed->substr(5));
  std::string flipped = raw;
  // Byte 15 lies in the ciphertext (bytes 12 to 17), so the tag check must fail.
  flipped[15] ^= 1;
  std::string other_dir = dir_ + "/other";
  ASSERT_TRUE(fs::MakeDirs(other_dir, 0700));
  // A box keyed in another folder makes a well-formed value that this box's key cannot open.
  Result<std::string> foreign = SecretBox(other_dir + "/hub.key").Seal("secret");
  ASSERT_TRUE(foreign);

  struct Case {
    const char* name;
    std::string text;
  };
  // 20 bytes is below the 28 of nonce plus tag; dropping the last byte keeps the length valid but
  // breaks the tag.
  const Case cases[] = {
      {"clear text", "secret"},
      {"bad base64", "enc1:@@@"},
      {"too short", "enc1:" + Base64Encode(raw.substr(0, 20))},
      {"altered", "enc1:" + Base64Encode(flipped)},
      {"cut short", "enc1:" + Base64Encode(raw.substr(0, raw.size() - 1))},
      {"another key", *foreign},
  };
  for (const auto& c : cases) EXPECT_FALSE(box.Open(c.text)) << c.name;
  // The refusals leave the box working: the unaltered value still opens.
  EXPECT_TRUE(box.Open(*sealed));
}

TEST_F(SecretBoxTest, OpenNeverMakesAKey) {
  SecretBox maker(dir_ + "/elsewhere.key");
  Result<std::string> sealed = maker.Seal("secret");
  ASSERT_TRUE(sealed);
  // With no key file, Open fails, and the next check shows it created none.
  EXPECT_FALSE(SecretBox(key_path_).Open(*sealed));
  EXPECT_FALSE(std::filesystem::exists(key_path_));
}

TEST_F(SecretBoxTest, BrokenKeyFileIsSetAsideAndReplaced) {
  ASSERT_TRUE(fs::WriteFile(key_path_, "short", 0600));
  SecretBox box(key_path_);
  Result<std::string> sealed = box.Seal("secret");
  ASSERT_TRUE(sealed) << sealed.error().message();
  // The 5-byte file is kept byte for byte under .bad, while a new 32-byte key takes its place and
  // opens what was sealed.
  EXPECT_EQ(*fs::ReadFile(key_path_ + ".bad"), "short");
  EXPECT_EQ(fs::ReadFile(key_path_)->size(), 32u);
  EXPECT_EQ(*SecretBox(key_path_).Open(*sealed), "secret");
}

}  // namespace
}  // namespace tx::core
