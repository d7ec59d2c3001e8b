// A System for tests: folder variables, own path, process ID and the
// package answer are what the test sets; every command is recorded and
// answered by the test's handler (success when there is none), nothing runs.
// A "powershell" command that succeeds leaves a file at the shortcut path
// its script names, as the real one does, unless `makes_shortcuts` is off.
//
// Thread safety: Run and Commands may be called from any thread; set the
// fields before sharing the object.
#ifndef TX_TESTING_SYSTEM_RECORDING_SYSTEM_H_
#define TX_TESTING_SYSTEM_RECORDING_SYSTEM_H_

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform.h"
#include "base/fs.h"

namespace tx::app {

class RecordingSystem : public System {
 public:
  std::map<std::string, std::string, std::less<>> folders;  // "LOCALAPPDATA" -> "C:\..."
  std::string temp_folder;
  std::string own_path;
  uint32_t process_id = 4242;
  bool packaged = false;
  bool windows = true;
  std::function<Status(const Command&)> on_run;  // the answer to each command
  bool makes_shortcuts = true;

  std::string Folder(std::string_view name) override {
    auto it = folders.find(name);
    return it == folders.end() ? "" : it->second;
  }
  std::string TempFolder() override { return temp_folder; }
  std::string OwnPath() override { return own_path; }
  uint32_t ProcessId() override { return process_id; }
  bool Packaged() override { return packaged; }
  bool IsWindows() override { return windows; }

  Status Run(const Command& command) override {
    {
      std::lock_guard lock(mu_);
      commands_.push_back(command);
    }
    Status answer = on_run ? on_run(command) : Status{};
    if (answer && makes_shortcuts && command.program == "powershell" && !command.args.empty()) {
      std::string link = ShortcutPath(command.args.back());
      if (!link.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(fs::StdPath(link).parent_path(), ec);
        (void)fs::WriteFile(link, "lnk", 0600);
      }
    }
    return answer;
  }

  // The commands run so far, in order.
  std::vector<Command> Commands() {
    std::lock_guard lock(mu_);
    return commands_;
  }

 private:
  // The link path in a script "...CreateShortcut('PATH')...", its doubled
  // single quotes read back as one; "" when there is none.
  static std::string ShortcutPath(const std::string& script) {
    const std::string open = "CreateShortcut('";
    size_t i = script.find(open);
    if (i == std::string::npos) return "";
    std::string path;
    for (i += open.size(); i < script.size(); ++i) {
      if (script[i] == '\'') {
        if (i + 1 < script.size() && script[i + 1] == '\'') {
          path += '\'';
          ++i;
          continue;
        }
        return path;
      }
      path += script[i];
    }
    return "";
  }

  std::mutex mu_;
  std::vector<Command> commands_;
};

}  // namespace tx::app

#endif  // TX_TESTING_SYSTEM_RECORDING_SYSTEM_H_
