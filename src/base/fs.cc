/*
 * Wraps the system's file calls in functions that return Error values, tagging a missing path with
 * a shared not-found sentinel that IsNotFound tests by identity. Every public call reaches the
 * disk through the sys functions, whose POSIX forms are here, and reports failure through SysError
 * as "op path: reason". The path helpers are pure string work driven by PathStyle. MakeDirs and
 * ReplaceFile combine them with the sys calls.
 */
#include "base/fs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <dirent.h>
#endif

#include <fmt/format.h>

namespace tx::fs {

// The system calls under the helpers, with UTF-8 paths. Each returns as its
// POSIX twin does, with errno set on failure; Rename returns 0 or the errno
// value. The Windows forms are in fs_win.cc.
namespace sys {
int Open(const std::string& path, int flags, mode_t mode);
FILE* OpenStream(const std::string& path, const std::string& mode);
int Mkdir(const std::string& path, mode_t mode);
// 1 for a folder, 0 for anything else that is there, -1 (errno set) when
// nothing is there or it cannot be told.
int Kind(const std::string& path);
int Rename(const std::string& from, const std::string& to);
// Removes a file or a link (on Windows a folder's link too).
int Unlink(const std::string& path);
int Rmdir(const std::string& path);
// What is at the path, a link not followed.
int Stat(const std::string& path, FileInfo* out);
// Adds the names in the folder, "." and ".." left out.
int List(const std::string& dir, std::vector<std::string>* names);
}  // namespace sys

#ifndef _WIN32
namespace sys {
int Open(const std::string& path, int flags, mode_t mode) {
  // O_CLOEXEC keeps the descriptor from passing into programs started with exec.
  return ::open(path.c_str(), flags | O_CLOEXEC, mode);
}
FILE* OpenStream(const std::string& path, const std::string& mode) {
  // The "e" mode flag asks the C library for the same close-on-exec behaviour on the stream's
  // descriptor.
  return std::fopen(path.c_str(), (mode + "e").c_str());
}
int Mkdir(const std::string& path, mode_t mode) { return ::mkdir(path.c_str(), mode); }
int Kind(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link reports its target's kind, and a dangling link counts as nothing
  // there.
  if (::stat(path.c_str(), &st) != 0) return -1;
  return S_ISDIR(st.st_mode) ? 1 : 0;
}
int Rename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}
int Unlink(const std::string& path) { return ::unlink(path.c_str()); }
int Rmdir(const std::string& path) { return ::rmdir(path.c_str()); }
int Stat(const std::string& path, FileInfo* out) {
  struct stat st {};
  // lstat, unlike Kind, describes a link itself, which lets RemoveAll unlink a link instead of
  // walking into its target.
  if (::lstat(path.c_str(), &st) != 0) return -1;
  using Type = FileInfo::Type;
  out->type = S_ISREG(st.st_mode)   ? Type::kFile
              : S_ISDIR(st.st_mode) ? Type::kDir
              : S_ISLNK(st.st_mode) ? Type::kLink
                                    : Type::kOther;
  out->size = static_cast<uint64_t>(st.st_size);
  out->written = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return 0;
}
int List(const std::string& dir, std::vector<std::string>* names) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  for (;;) {
    // readdir returns null both at the end and on error; only errno, cleared before each call,
    // tells the two apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names->emplace_back(name);
  }
  // errno is saved because closedir may overwrite it.
  const int err = errno;
  ::closedir(d);
  errno = err;
  return err == 0 ? 0 : -1;
}
}  // namespace sys
#endif

namespace {

const Error& NotFound() {
  static const Error* e = new Error(Error::Sentinel("no such file or directory"));
  return *e;
}

// ENOENT is wrapped around the shared sentinel so IsNotFound still sees it through any later
// Wrapf. Other codes give plain text.
Error SysError(std::string_view op, const std::string& path, int err) {
  if (err == ENOENT) {
    return Error::Wrap(fmt::format("{} {}: {}", op, path, std::strerror(err)), NotFound());
  }
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  // write may take fewer bytes than asked. The loop drops what was written and retries the rest,
  // and an interrupted call is simply repeated.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

bool IsSep(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::kWindows && c == '\\');
}

bool IsDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The length of the part of a path that names no folder to make: "/" on
// POSIX; on Windows a drive ("C:", "C:\"), a share ("\\host\share") or a
// leading separator.
size_t RootLength(std::string_view p, PathStyle style) {
  if (style == PathStyle::kPosix) return p.starts_with('/') ? 1 : 0;
  // A drive: "C:\a" gives 3, keeping the separator, and "C:a" gives 2.
  if (p.size() >= 2 && IsDriveLetter(p[0]) && p[1] == ':')
    return p.size() > 2 && IsSep(p[2], style) ? 3 : 2;
  // \\host\share\d gives 13. The scan passes "host", steps over the separator, passes "share" and
  // counts the separator after it.
  if (p.size() > 2 && IsSep(p[0], style) && IsSep(p[1], style) && !IsSep(p[2], style)) {
    // \\host\share, or \\?\C: for long paths.
    size_t i = 2;
    while (i < p.size() && !IsSep(p[i], style)) ++i;
    // A "?" or "." in the host place is a prefix, so the root goes on with the root that follows
    // it: \\?\C:\long gives 4 + 3 = 7.
    if (p.substr(2, i - 2) == "?" || p.substr(2, i - 2) == ".") {
      return i + 1 + RootLength(p.substr(std::min(p.size(), i + 1)), style);
    }
    ++i;
    while (i < p.size() && !IsSep(p[i], style)) ++i;
    // A share with nothing after it, such as \\host\share, ends at the end of the text.
    return std::min(p.size(), i + 1);
  }
  // Any other leading separator, as in \data, is a root of 1; a relative path has none.
  return !p.empty() && IsSep(p[0], style) ? 1 : 0;
}

}  // namespace

bool IsNotFound(const Error& e) { return e.Is(NotFound()); }

int Open(const std::string& path, int flags, mode_t mode) { return sys::Open(path, flags, mode); }

FILE* OpenStream(const std::string& path, std::string_view mode) {
  std::string m(mode);
  // Binary mode stops the Windows C library from translating line ends; POSIX ignores the flag.
  if (m.find('b') == std::string::npos) m += 'b';
  return sys::OpenStream(path, m);
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = sys::Open(path, O_RDONLY, 0);
  if (fd < 0) return Fail(SysError("open", path, errno));
  std::string out;
  // Reads 64 KiB at a time until read returns 0 at the end of the file, retrying interrupted
  // reads.
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(SysError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = sys::Open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) return Fail(SysError("open", path, errno));
  // open applies `mode` only when it creates the file, and then through the umask, so fchmod sets
  // the mode on an existing file too.
  if (::fchmod(fd, mode) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(SysError("chmod", path, err));
  }
  Status st = WriteAll(fd, data, path);
  // Each later step runs, or records its error, only while the status is still good, so the first
  // failure is kept. close is called in every case.
  if (st && ::fsync(fd) != 0) st = Fail(SysError("sync", path, errno));
  if (::close(fd) != 0 && st) st = Fail(SysError("close", path, errno));
  return st;
}

Status Rename(const std::string& from, const std::string& to) {
  // sys::Rename returns the error code itself rather than -1, so the code goes straight to
  // SysError.
  if (int err = sys::Rename(from, to); err != 0) return Fail(SysError("rename", from, err));
  return {};
}

Status Remove(const std::string& path) {
  if (sys::Unlink(path) != 0) return Fail(SysError("remove", path, errno));
  return {};
}

Result<FileInfo> Stat(const std::string& path) {
  FileInfo info;
  if (sys::Stat(path, &info) != 0) return Fail(SysError("stat", path, errno));
  return info;
}

Result<std::vector<std::string>> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  if (sys::List(dir, &names) != 0) return Fail(SysError("open", dir, errno));
  return names;
}

Status RemoveAll(const std::string& path) {
  Result<FileInfo> info = Stat(path);
  // Nothing at the path counts as success; any other stat failure is returned.
  if (!info) return IsNotFound(info.error()) ? Status{} : Fail(info.error());
  // Stat does not follow links, so a link takes this branch and only the link is removed.
  if (info->type != FileInfo::Type::kDir) {
    Status st = Remove(path);
    // A not-found here means the entry went away after Stat, which still counts as success.
    return st || IsNotFound(st.error()) ? Status{} : st;
  }
  Result<std::vector<std::string>> names = ListDir(path);
  if (!names) return Fail(names.error());
  for (const std::string& name : *names) {
    // Children go first, depth first, because rmdir removes only an empty folder. The first
    // failure stops the walk.
    if (Status st = RemoveAll(Join(path, name)); !st) return st;
  }
  if (sys::Rmdir(path) != 0 && errno != ENOENT) return Fail(SysError("remove", path, errno));
  return {};
}

// Kind follows links, so a dangling link counts as neither present, a file nor a folder.
bool Exists(const std::string& path) { return sys::Kind(path) >= 0; }

bool IsFile(const std::string& path) { return sys::Kind(path) == 0; }

bool IsDir(const std::string& path) { return sys::Kind(path) == 1; }

Status ReplaceFile(const std::string& path, const std::string& tmp_path, std::string_view data,
                   mode_t mode) {
  // Writing to a companion first means `path` holds either the old bytes or all of the new ones,
  // since rename replaces the target in one step on POSIX.
  if (Status st = WriteFile(tmp_path, data, mode); !st) return st;
  if (Status st = Rename(tmp_path, path); !st) return st;
#ifndef _WIN32  // there the move itself waits for the disk
  // Syncing the containing folder records the new directory entry on disk.
  int dfd = sys::Open(Dir(path), O_RDONLY | O_DIRECTORY, 0);
  if (dfd >= 0) {
    ::fsync(dfd);  // best effort: the rename itself has happened
    ::close(dfd);
  }
#endif
  return {};
}

std::filesystem::path StdPath(const std::string& path) {
  return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

std::string PathText(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

Status MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return Fail(Error("mkdir: empty path"));
  // Folders are made outermost first, and existing ones are skipped. EEXIST is tolerated because
  // the entry may appear between the check and mkdir, or may be a file.
  for (const std::string& folder : FolderChain(path, kHostStyle)) {
    if (sys::Kind(folder) == 1) continue;
    if (sys::Mkdir(folder, mode) != 0 && errno != EEXIST) {
      return Fail(SysError("mkdir", folder, errno));
    }
  }
  // This last check catches a non-folder at the end of the chain, which the EEXIST tolerance let
  // through.
  int kind = sys::Kind(path);
  if (kind < 0) return Fail(SysError("stat", path, errno));
  if (kind != 1) return Fail(Error(fmt::format("mkdir {}: not a directory", path)));
  return {};
}

std::vector<std::string> FolderChain(std::string_view path, PathStyle style) {
  std::vector<std::string> out;
  size_t root = RootLength(path, style);
  // The loop runs up to and including path.size(), so the end of the text closes the last folder
  // just as a separator does.
  for (size_t i = root; i <= path.size(); ++i) {
    if (i < path.size() && !IsSep(path[i], style)) continue;
    // A folder ends here unless the part before is empty or the root.
    if (i == root || IsSep(path[i - 1], style)) continue;
    // For "a//b/", the cuts at 1 and 4 give "a" and "a//b"; the second slash and the trailing one
    // are skipped.
    out.emplace_back(path.substr(0, i));
  }
  return out;
}

std::string Dir(std::string_view path, PathStyle style) {
  size_t cut = std::string_view::npos;
  for (size_t i = path.size(); i-- > 0;) {
    if (IsSep(path[i], style)) {
      cut = i;
      break;
    }
  }
  // No separator at all means the path names something in the current folder.
  if (cut == std::string_view::npos) return ".";
  size_t root = RootLength(path, style);
  // A separator inside the root keeps the root: "/x" gives "/" and "C:\hub.json" gives "C:\".
  if (cut < root) return std::string(path.substr(0, root));
  return std::string(path.substr(0, cut));
}

std::string Join(std::string_view dir, std::string_view name, PathStyle style) {
  if (dir.empty()) return std::string(name);
  // No second separator is added after a trailing one, and a trailing "/" is kept as it is, even
  // in Windows style.
  if (IsSep(dir.back(), style)) return std::string(dir) + std::string(name);
  return std::string(dir) + (style == PathStyle::kWindows ? "\\" : "/") + std::string(name);
}

std::string LongPathForm(std::string_view p) {
  auto sep = [](char c) { return IsSep(c, PathStyle::kWindows); };
  std::string out;
  // A drive counts only with its separator; "C:hub.json" is relative to the drive's current folder
  // and falls to the last branch.
  if (p.size() >= 3 && IsDriveLetter(p[0]) && p[1] == ':' && sep(p[2])) {
    out = "\\\\?\\" + std::string(p);
  } else if (p.size() > 2 && sep(p[0]) && sep(p[1]) && !sep(p[2])) {
    // "\\?\" and "\\.\" are no share's names.
    if ((p[2] == '?' || p[2] == '.') && p.size() > 3 && sep(p[3])) return std::string(p);
    // The two leading separators are dropped and UNC takes their place: //nas/home becomes
    // \\?\UNC\nas/home, and then \\?\UNC\nas\home below.
    out = "\\\\?\\UNC\\" + std::string(p.substr(2));
  } else {
    return std::string(p);
  }
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

std::string Dir(const std::string& path) { return Dir(path, kHostStyle); }

std::string Join(std::string_view dir, std::string_view name) {
  return Join(dir, name, kHostStyle);
}

}  // namespace tx::fs
