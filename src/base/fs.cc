#include "base/fs.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tx::fs {

namespace {

const Error& NotFound() {
  static const Error* e = new Error(Error::Sentinel("no such file or directory"));
  return *e;
}

Error SysError(std::string_view op, const std::string& path, int err) {
  if (err == ENOENT) {
    return Error::Wrap(fmt::format("{} {}: {}", op, path, std::strerror(err)), NotFound());
  }
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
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

}  // namespace

#ifdef _WIN32
// Renames `from` over `to`, replacing it; 0 or an errno value. In fs_win.cc.
int RenameOver(const std::string& from, const std::string& to);
#endif

bool IsNotFound(const Error& e) { return e.Is(NotFound()); }

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  std::string out;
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
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(SysError("open", path, errno));
  if (::fchmod(fd, mode) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(SysError("chmod", path, err));
  }
  Status st = WriteAll(fd, data, path);
  if (st && ::fsync(fd) != 0) st = Fail(SysError("sync", path, errno));
  if (::close(fd) != 0 && st) st = Fail(SysError("close", path, errno));
  return st;
}

Status ReplaceFile(const std::string& path, const std::string& tmp_path, std::string_view data,
                   mode_t mode) {
  if (Status st = WriteFile(tmp_path, data, mode); !st) return st;
#ifdef _WIN32
  // Windows' rename refuses a target that exists: RenameOver replaces it.
  if (int err = RenameOver(tmp_path, path); err != 0)
    return Fail(SysError("rename", tmp_path, err));
#else
  if (::rename(tmp_path.c_str(), path.c_str()) != 0) {
    return Fail(SysError("rename", tmp_path, errno));
  }
#endif
  int dfd = ::open(Dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);  // best effort: the rename itself has happened
    ::close(dfd);
  }
  return {};
}

Status MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return Fail(Error("mkdir: empty path"));
  std::string partial;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    partial = path.substr(0, next);
    pos = next + 1;
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(SysError("mkdir", partial, errno));
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(SysError("stat", path, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(Error(fmt::format("mkdir {}: not a directory", path)));
  return {};
}

std::string Dir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string Join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return std::string(dir) + std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

}  // namespace tx::fs
