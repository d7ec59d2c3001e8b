// The few operating-system facilities the entry uses, in their Linux form:
// a message box is a line on standard error, the console title is left
// alone, the app window opens in the default browser through xdg-open when
// it exists, and the program is never a Store package.
//
// Thread safety: every function may be called from any thread.
#ifndef TX_APP_PLATFORM_H_
#define TX_APP_PLATFORM_H_

#include <string>

namespace tx::app {

// Shows the text to the user and returns when it has been seen.
void Notify(const std::string& text);

// Names the console window. Nothing to do here.
void SetConsoleTitle(const std::string& title);

// Opens the app window on the address. Failures are ignored.
void OpenApp(const std::string& address);

// Whether the process runs from a Store package. Never here.
bool Packaged();

// The user's configuration folder joined with "Tarnix"; "." when the system
// names none.
std::string DefaultDataDir();

}  // namespace tx::app

#endif  // TX_APP_PLATFORM_H_
