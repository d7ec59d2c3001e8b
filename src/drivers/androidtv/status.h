// Reading the TV's combined status output: whether it is awake, which app
// is in front, and what its media sessions are playing.
//
// The output is that of one shell command which prints, in this order, the
// power service's and the display's power lines, "@@WIN", the window
// manager's focus lines, "@@MEDIA", the media-session listing, "@@UP" and
// the contents of /proc/uptime.
//
// Thread safety: pure functions; callable from any thread.
#ifndef TX_DRIVERS_ANDROIDTV_STATUS_H_
#define TX_DRIVERS_ANDROIDTV_STATUS_H_

#include <optional>
#include <string>
#include <string_view>

namespace tx::androidtv {

// What one status output says. Every field but `awake` is absent when the
// output does not tell it.
struct Probe {
  bool awake = false;  // the TV is awake or its display is on
  // The window in focus: its package, the package's AppLabel and the
  // window's class name after its last ".". Present together.
  std::optional<std::string> app;
  std::optional<std::string> app_label;
  std::optional<std::string> activity;
  // The chosen media session (see ParseProbe): "Paused", "Playing" or
  // "Buffering", and the AppLabel of its package.
  std::optional<std::string> play_state;
  std::optional<std::string> play_app;
  // The session's description: its first part, and the others joined with
  // ", " (present only when there are others).
  std::optional<std::string> title;
  std::optional<std::string> subtitle;
  // The playback position in seconds, moved on to the TV's present uptime
  // while playing, and the speed while playing (0 otherwise). Present
  // together, when the session reports a position.
  std::optional<double> position;
  std::optional<double> rate;
};

// Reads a status output. Of the active media sessions that are paused,
// playing or buffering, the first listed is chosen, unless a later one
// belongs to the app in front and the chosen one does not, or a later one
// is playing while the chosen one is neither playing nor the app in front's.
// Numbers out of range (an uptime, position or update time beyond 100
// years, a speed beyond 1000 either way) are treated as unreadable.
Probe ParseProbe(std::string_view output);

// True when any display-power line in `text` reads ON or VR.
bool DisplayOn(std::string_view text);

}  // namespace tx::androidtv

#endif  // TX_DRIVERS_ANDROIDTV_STATUS_H_
