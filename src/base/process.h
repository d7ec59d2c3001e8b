// Running other programs, and this process's own environment and command
// line as UTF-8.
//
// RunProgram is the program's one way to start another program. On Windows
// a program named without a folder is one of the system's own tools and is
// taken from the system folder by full path (never from the program's
// folder, the current folder or PATH, where a planted "arp.exe" could lie);
// its arguments are quoted for the C runtime's parser (JoinCommandLine); a
// waited-for program runs hidden with its output read here and is ended
// when it runs past its limit. Elsewhere a bare name is looked up on PATH.
// The Windows form is in process_win.cc.
//
// Thread safety: every function may be called from any thread at once.
#ifndef TX_BASE_PROCESS_H_
#define TX_BASE_PROCESS_H_

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tx {

// How long a waited-for program may run unless its caller says otherwise.
inline constexpr std::chrono::nanoseconds kDefaultRunLimit = std::chrono::minutes(2);

// A program to start: by full path, or a system tool by its bare name
// ("reg", "arp"), with the arguments after its name, each passed as it is.
struct Command {
  std::string program{};
  std::vector<std::string> args{};
  bool hidden = true;  // no window and no console
  bool wait = true;    // wait for its end; any status but 0 is an error
  // On Windows the arguments are joined as they are, without quoting: for
  // "cmd", whose own parser does not read the usual quoting rules. The
  // caller quotes what needs it.
  bool verbatim = false;
  // A waited-for program still running after this long is ended, and the
  // run fails.
  std::chrono::nanoseconds limit = kDefaultRunLimit;
  // A waited-for program is ended as soon as this stop is requested, and
  // the run fails ("run NAME: stopped").
  std::stop_token stop{};

  bool operator==(const Command&) const = default;
};

// Starts the command. Waited for: its standard output (at most 1 MiB; its
// input and error stream are the null device), or an error when it cannot
// start ("run NAME: ..."), ends with a status other than 0 ("run NAME: exit
// status N", which Is ErrExitStatus), runs past its limit ("run NAME: took
// too long") or is stopped. Not waited for: "" once it has started.
Result<std::string> RunProgram(const Command& command);

// Wrapped by the error of a program that ran and ended by itself with a
// status other than 0 (it could start, and was not ended for its limit or a
// stop).
const Error& ErrExitStatus();

// The argument as one element of a Windows command line: unchanged when it
// is not empty and holds no blank or double quote; otherwise between double
// quotes, with each double quote and the backslashes before it (or before
// the closing quote) escaped so the program's parser gives back the argument.
std::string QuoteArg(std::string_view arg);

// The arguments, each through QuoteArg, joined by single blanks.
std::string JoinCommandLine(const std::vector<std::string>& args);

// The Windows command line that starts the program at `path` with the
// command's arguments: quoted by JoinCommandLine, or as they are when the
// command says `verbatim`.
std::string WindowsCommandLine(const std::string& path, const Command& command);

// Whether the program is named with a folder (a path) rather than bare.
bool NamesFolder(std::string_view program, bool windows);

// The places where a system tool named bare is looked for on Windows, in
// order: NAME.exe in the system folder, then in its PowerShell folder.
std::vector<std::string> SystemToolPaths(std::string_view name, std::string_view system_dir);

// The environment variable's value; "" when it is not set.
std::string Env(std::string_view name);

// The program's command-line arguments after its own name. On Windows they
// are read from the system in UTF-16 (argc and argv, in the ANSI code page,
// are not used there).
std::vector<std::string> ProgramArgs(int argc, char** argv);

}  // namespace tx

#endif  // TX_BASE_PROCESS_H_
