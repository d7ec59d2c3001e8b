// What the hub knows about an Android TV's apps: display labels of
// packages, the search addresses of the apps that take one, and the checks
// that app IDs, typed text and shell output go through before and after a
// shell command.
//
// Thread safety: constants and pure functions; callable from any thread.
#ifndef TX_DRIVERS_ANDROIDTV_APPS_H_
#define TX_DRIVERS_ANDROIDTV_APPS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tx::androidtv {

// The name people know the app by: a fixed label for well-known packages,
// "Home", "Settings" or "HDMI input" for launchers, settings and inputs, and
// otherwise the last telling part of the package name with its first letter
// in upper case (org.videolan.vlc gives "Vlc").
std::string AppLabel(std::string_view package);

// The address that opens a search for `query` in the app `package`, or
// nullopt for an app without one. The query is escaped here.
std::optional<std::string> SearchLink(std::string_view package, std::string_view query);

// True when the app's search address opens a title rather than a list of
// results.
bool JumpsToTitle(std::string_view package);

// True when the output of an activity start reports no failure.
bool Started(std::string_view output);

// True for a package name: two or more dot-separated parts of letters,
// digits and "_".
bool IsPackageName(std::string_view s);

// True for text that may be typed on the TV or searched for: 1 to 100
// letters, digits, blanks and "._@-".
bool IsTypedText(std::string_view s);

// True for a screen position "x,y" of two numbers of 1 to 5 digits.
bool IsScreenPosition(std::string_view s);

// The package of every "package/activity" name in a launcher-activity
// listing, in the order found; repeats are kept.
std::vector<std::string> ActivityPackages(std::string_view listing);

}  // namespace tx::androidtv

#endif  // TX_DRIVERS_ANDROIDTV_APPS_H_
