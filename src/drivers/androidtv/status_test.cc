/*
 * Tests ParseProbe on outputs assembled the way the TV's status command prints them: Output joins
 * the power, window, media and uptime parts with the @@WIN, @@MEDIA and @@UP markers, and Session
 * writes one media-session block. The awake test covers the wakefulness word and the display-power
 * lines, the window test covers which focus line names the app in front, and the media test covers
 * which session is chosen and how its position is moved on to the uptime. The expected positions
 * are worked out from the uptime, the update time and the speed in each case.
 */
#include "drivers/androidtv/status.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tx::androidtv {
namespace {

// A status output as the TV's status command prints it.
std::string Output(std::string_view power, std::string_view windows, std::string_view media,
                   std::string_view uptime) {
  // The markers come in the order ParseProbe cuts at, so each part ends up in its own section.
  return fmt::format("{}\n@@WIN\n{}\n@@MEDIA\n{}\n@@UP\n{}\n", power, windows, media, uptime);
}

// One media session as the filtered session listing prints it.
std::string Session(std::string_view package, bool active, std::string_view state_line,
                    std::string_view description) {
  // Doubled braces are fmt escapes for literal { and }. `state_line` supplies the state, position,
  // speed and update fields, and the description is found after the "description=" on the metadata
  // line.
  return fmt::format(
      "    package={}\n    active={}\n    state=PlaybackState {{{}, buffered position=0, "
      "actions=0, custom actions=[], active item id=-1, error=null}}\n"
      "    metadata: size=3, description={}\n",
      package, active ? "true" : "false", state_line, description);
}

TEST(ProbeTest, Awake) {
  struct Case {
    std::string power;
    bool awake;
  };
  // Only the exact words Awake or Dreaming count, so "Awakened" does not. A display line counts
  // only when it reads ON or VR: ON_SUSPEND, DOZE_SUSPEND and "ONE" fail. Every display line is
  // scanned, which is why a VR after a DOZE still wakes the probe.
  const Case cases[] = {
      {"  mWakefulness=Asleep\nDisplay Power: state=ON", true},
      {"  mWakefulness=Dozing\n  mScreenState=ON_SUSPEND", false},
      {"  mWakefulness=Awake\n  mScreenState=OFF", true},
      {"  mWakefulness=Dreaming", true},
      {"  mWakefulness=Awakened", false},
      {"  mWakefulness=Asleep\n  mState=DOZE\n  mState=VR", true},
      {"  mWakefulness=Asleep\n  mState=DOZE_SUSPEND", false},
      {"  mWakefulness=Asleep\nmScreenState=ONE", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // The uptime part has no bearing on awake. It is there only so that the output is complete.
    EXPECT_EQ(ParseProbe(Output(c.power, "", "", "5.0 1.0")).awake, c.awake) << c.power;
    // The power lines alone, as from a TV that printed nothing more.
    EXPECT_EQ(ParseProbe(c.power).awake, c.awake) << c.power;
  }
  // Display lines after the power part do not count.
  EXPECT_FALSE(ParseProbe("mWakefulness=Asleep\n@@WIN\n mScreenState=ON").awake);
}

TEST(ProbeTest, WindowInFocus) {
  // The class ".MainActivity" starts with a dot, and the activity is the text after the last dot,
  // here "MainActivity".
  constexpr char kFocusedNetflix[] =
      "  mFocusedApp=ActivityRecord{9f3 u0 com.netflix.ninja/.MainActivity t52}";
  // A fully qualified class gives its last segment, "ShellActivity", as the activity.
  constexpr char kCurrentYouTube[] =
      "  mCurrentFocus=Window{1c2 u0 com.google.android.youtube.tv/"
      "com.google.android.apps.youtube.tv.activity.ShellActivity}";
  struct Case {
    std::string windows;
    std::optional<std::string> app, label, activity;
  };
  // A line containing mCurrentFocus wins over any other matching line, whichever comes first;
  // otherwise the first matching line is used. "null" lines do not match at all, so all three
  // fields stay absent.
  const Case cases[] = {
      {std::string(kFocusedNetflix) + "\n" + kCurrentYouTube, "com.google.android.youtube.tv",
       "YouTube", "ShellActivity"},
      // The current focus wins also when listed first.
      {std::string(kCurrentYouTube) + "\n" + kFocusedNetflix, "com.google.android.youtube.tv",
       "YouTube", "ShellActivity"},
      {kFocusedNetflix, "com.netflix.ninja", "Netflix", "MainActivity"},
      {"  mCurrentFocus=Window{1 u0 org.videolan.vlc/Player}", "org.videolan.vlc", "Vlc", "Player"},
      {"  mCurrentFocus=null\n  mFocusedApp=null", std::nullopt, std::nullopt, std::nullopt},
      // A package needs a space in front and at least one dot.
      {"  mCurrentFocus=Window{1 u0 netflix/.Main}", std::nullopt, std::nullopt, std::nullopt},
      {"  mCurrentFocus=Window{1_u0_com.a.b/.Main}", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Only the window part changes from case to case; the media part is empty and yields no
    // session fields.
    Probe p = ParseProbe(Output("mWakefulness=Awake", c.windows, "", "5.0 1.0"));
    EXPECT_EQ(p.app, c.app) << c.windows;
    EXPECT_EQ(p.app_label, c.label) << c.windows;
    EXPECT_EQ(p.activity, c.activity) << c.windows;
  }
  // Without a media part the window part runs to the end.
  EXPECT_EQ(ParseProbe("x\n@@WIN\n" + std::string(kFocusedNetflix)).app, "com.netflix.ninja");
}

TEST(ProbeTest, MediaSessions) {
  // Whether the app in front owns a session decides the choice. kHome puts an app in front that
  // owns none of these sessions.
  constexpr char kFront[] = "  mCurrentFocus=Window{1 u0 com.netflix.ninja/.MainActivity}";
  constexpr char kHome[] =
      "  mCurrentFocus=Window{1 u0 com.google.android.tvlauncher/.MainActivity}";
  const std::string paused_netflix = Session(
      "com.netflix.ninja", true, "state=2, position=60000, speed=0.0, updated=1000000", "Show");
  const std::string playing_youtube =
      Session("com.google.android.youtube.tv", true,
              "state=3, position=60000, speed=1.0, updated=1000000", "Clip, Channel");
  // Every session from this helper belongs to the app in front, kFront, so only the numbers vary.
  auto playing = [](std::string_view numbers) {
    return Session("com.netflix.ninja", true, numbers, "Title, null, Episode 2");
  };
  struct Case {
    std::string name, windows, media, uptime;
    std::optional<std::string> state, app, title, subtitle;
    std::optional<double> position, rate;
  };
  // The uptime "1010.5" is 1010500 ms, which is 10500 ms after the update time 1000000. At speed
  // 1.0 that moves 60000 to 70500 ms, shown as 70.5. At 2.0 it moves by 21000 to 81.
  const Case cases[] = {
      {"the paused session of the app in front beats a playing one", kFront,
       paused_netflix + playing_youtube, "1010.5 1.0", "Paused", "Netflix", "Show", std::nullopt,
       60, 0},
      {"a later session of the app in front replaces a playing pick", kFront,
       playing_youtube + paused_netflix, "1010.5 1.0", "Paused", "Netflix", "Show", std::nullopt,
       60, 0},
      {"with the app in front absent a playing session replaces a paused pick", kHome,
       paused_netflix + playing_youtube, "1010.5 1.0", "Playing", "YouTube", "Clip", "Channel",
       70.5, 1},
      {"a playing session moves on to the uptime", kFront,
       playing("state=3, position=60000, speed=1.0, updated=1000000"), "1010.5 2000.12", "Playing",
       "Netflix", "Title", "Episode 2", 70.5, 1},
      {"a state named around its number, as newer Android prints it", kFront,
       playing("state=PAUSED(2), position=60000, buffered position=0, speed=0.0, "
               "updated=1000000"),
       "1010.5", "Paused", "Netflix", "Title", "Episode 2", 60, 0},
      {"at double speed", kFront, playing("state=3, position=60000, speed=2.0, updated=1000000"),
       "1010.5", "Playing", "Netflix", "Title", "Episode 2", 81, 2},
      {"buffering stays put", kFront,
       playing("state=6, position=60000, speed=1.0, updated=1000000"), "1010.5", "Buffering",
       "Netflix", "Title", "Episode 2", 60, 0},
      {"an update time not below the uptime", kFront,
       playing("state=3, position=60000, speed=1.0, updated=1010500"), "1010.5", "Playing",
       "Netflix", "Title", "Episode 2", 60, 1},
      {"no uptime", kFront, playing("state=3, position=60000, speed=1.0, updated=1000000"), "",
       "Playing", "Netflix", "Title", "Episode 2", 60, 1},
      {"an unknown position", kFront, playing("state=3, position=-1, speed=1.0, updated=1000000"),
       "1010.5", "Playing", "Netflix", "Title", "Episode 2", std::nullopt, std::nullopt},
      {"stopped and inactive sessions are never chosen", kFront,
       Session("com.netflix.ninja", true, "state=1, position=0, speed=0.0, updated=5", "A") +
           Session("com.netflix.ninja", false, "state=3, position=0, speed=1.0, updated=5", "B"),
       "10.0", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"lines before the first session are ignored", kFront,
       "    active=true\n    state=PlaybackState {state=3, position=1}\n", "10.0", std::nullopt,
       std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"a description of nulls gives no title", kFront,
       Session("com.netflix.ninja", true, "state=2, position=1000", "null, , null"), "10.0",
       "Paused", "Netflix", std::nullopt, std::nullopt, 1, 0},
      {"three parts", kFront,
       Session("com.netflix.ninja", true, "state=2, position=5000", "A, B ,  C"), "10.0", "Paused",
       "Netflix", "A", "B, C", 5, 0},
      // Numbers out of range read as if they were missing.
      {"a position that overflows", kFront,
       playing("state=3, position=99999999999999999999, speed=1.0, updated=1000000"), "1010.5",
       "Playing", "Netflix", "Title", "Episode 2", std::nullopt, std::nullopt},
      {"a position beyond a century", kFront,
       playing("state=2, position=3155760000001, speed=0.0, updated=1000000"), "1010.5", "Paused",
       "Netflix", "Title", "Episode 2", std::nullopt, std::nullopt},
      {"a speed out of range", kFront,
       playing("state=3, position=60000, speed=1000.5, updated=1000000"), "1010.5", "Playing",
       "Netflix", "Title", "Episode 2", 60, 0},
      {"a speed that is not a number", kFront,
       playing("state=3, position=60000, speed=1.0.0, updated=1000000"), "1010.5", "Playing",
       "Netflix", "Title", "Episode 2", 60, 0},
      {"an update time beyond a century", kFront,
       playing("state=3, position=60000, speed=1.0, updated=3155760000001"), "3155760000.5",
       "Playing", "Netflix", "Title", "Episode 2", 60, 1},
      {"an uptime beyond a century", kFront,
       playing("state=3, position=60000, speed=1.0, updated=1000000"), "3155760001.0", "Playing",
       "Netflix", "Title", "Episode 2", 60, 1},
      {"an uptime that does not read", kFront,
       playing("state=3, position=60000, speed=1.0, updated=1000000"), "1e7 5", "Playing",
       "Netflix", "Title", "Episode 2", 60, 1},
      {"an uptime with more digits is cut to milliseconds", kFront,
       playing("state=3, position=60000, speed=1.0, updated=1000000"), "1000.0019 5", "Playing",
       "Netflix", "Title", "Episode 2", 60.001, 1},
  };
  for (const Case& c : cases) {
    // The power part is fixed at Awake, and each case supplies its own window, media and uptime
    // parts.
    Probe p = ParseProbe(Output("mWakefulness=Awake", c.windows, c.media, c.uptime));
    EXPECT_EQ(p.play_state, c.state) << c.name;
    EXPECT_EQ(p.play_app, c.app) << c.name;
    EXPECT_EQ(p.title, c.title) << c.name;
    EXPECT_EQ(p.subtitle, c.subtitle) << c.name;
    // Positions are compared exactly. Each expected value is a whole number of milliseconds
    // divided by 1000, as ParseProbe computes it.
    EXPECT_EQ(p.position, c.position) << c.name;
    EXPECT_EQ(p.rate, c.rate) << c.name;
  }
}

}  // namespace
}  // namespace tx::androidtv
