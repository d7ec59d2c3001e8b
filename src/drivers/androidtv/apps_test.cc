#include "drivers/androidtv/apps.h"

#include <gtest/gtest.h>

namespace tx::androidtv {
namespace {

TEST(AppsTest, AppLabel) {
  struct Case {
    std::string package, want;
  };
  const Case cases[] = {
      {"com.google.android.tvlauncher", "Home"},
      {"com.netflix.ninja", "Netflix"},
      {"com.android.tv", "TV input"},
      {"com.amazon.amazonvideo.livingroom", "Prime Video"},
      {"com.google.android.youtube.tvmusic", "YouTube Music"},
      {"com.acme.tvinput.hdmi1", "HDMI input"},
      {"com.acme.HDMISwitch", "HDMI input"},
      {"com.acme.Launcher3", "Home"},
      {"com.acme.tvsettings", "Settings"},
      {"org.videolan.vlc", "Vlc"},
      {"com.example.player.android.tv", "Player"},
      {"com.example.atv.app", "Example"},
      {"tv", "Tv"},
      {"android.tv", "Android"},  // the first part is never passed over
      {"com.example.", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(AppLabel(c.package), c.want) << c.package;
}

TEST(AppsTest, SearchLink) {
  struct Case {
    std::string package, query;
    std::optional<std::string> want;
    bool jumps;
  };
  const Case cases[] = {
      {"com.google.android.youtube.tv", "the office",
       "https://www.youtube.com/results?search_query=the+office", false},
      {"com.google.android.youtube.tvkids", "the office",
       "https://www.youtube.com/results?search_query=the+office", false},
      {"com.netflix.ninja", "the office", "https://www.netflix.com/search?q=the%20office", false},
      {"com.spotify.tv.android", "a@b c", "spotify:search:a@b%20c", false},
      {"com.amazon.amazonvideo.livingroom", "the office",
       "https://www.primevideo.com/search/ref=atv_sr_sug?phrase=the+office", true},
      {"com.disney.disneyplus", "a@b", "https://www.disneyplus.com/search?q=a%40b", false},
      {"com.wbd.stream", "the office", "https://play.max.com/search?q=the+office", false},
      {"com.plexapp.android", "the office", "plex://search?query=the+office", false},
      // A quote never reaches the shell command the link goes into.
      {"com.netflix.ninja", "it's", "https://www.netflix.com/search?q=it%27s", false},
      {"com.plexapp.android", "it's", "plex://search?query=it%27s", false},
      {"org.xbmc.kodi", "the office", std::nullopt, false},
      {"", "x", std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SearchLink(c.package, c.query), c.want) << c.package;
    EXPECT_EQ(JumpsToTitle(c.package), c.jumps) << c.package;
  }
}

TEST(AppsTest, Started) {
  struct Case {
    std::string output;
    bool want;
  };
  const Case cases[] = {
      {"Starting: Intent { act=android.intent.action.VIEW dat=https://www.netflix.com/... "
       "pkg=com.netflix.ninja }",
       true},
      {"Starting: Intent { act=android.search.action.GLOBAL_SEARCH (has extras) }\n"
       "Error: Activity not started, unable to resolve Intent { act=android.search.action."
       "GLOBAL_SEARCH flg=0x10000000 (has extras) }",
       false},
      {"Starting: Intent { cmp=com.x/.Main }\nError type 3\nError: Activity class "
       "{com.x/com.x.Main} does not exist.",
       false},
      {"Warning: Activity not started, Unable To Resolve", false},
      {"Activity Does Not Exist", false},
      {"", true},
  };
  for (const Case& c : cases) EXPECT_EQ(Started(c.output), c.want) << c.output;
}

TEST(AppsTest, Patterns) {
  struct Case {
    std::string s;
    bool package, typed, position;
  };
  const Case cases[] = {
      {"com.netflix.ninja", true, true, false},
      {"com.android.tv_2", true, true, false},
      {"netflix", false, true, false},
      {"com..x", false, true, false},
      {"com.x;reboot", false, false, false},
      {"com.x\n", false, false, false},
      {"hello world", false, true, false},
      {"me@home-1_x.y", false, true, false},
      {"", false, false, false},
      {std::string(100, 'a'), false, true, false},
      {std::string(101, 'a'), false, false, false},
      {"it's", false, false, false},
      {"a$(id)", false, false, false},
      {"caf\xc3\xa9", false, false, false},
      {"540,960", false, false, true},
      {"0,99999", false, false, true},
      {"123456,1", false, false, false},
      {"1, 2", false, false, false},
      {"-1,2", false, false, false},
      {"1,2\n", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsPackageName(c.s), c.package) << c.s;
    EXPECT_EQ(IsTypedText(c.s), c.typed) << c.s;
    EXPECT_EQ(IsScreenPosition(c.s), c.position) << c.s;
  }
}

TEST(AppsTest, ActivityPackages) {
  const std::string listing =
      "com.netflix.ninja/.MainActivity\n"
      "  priority=0 preferredOrder=0 match=0x108000 specificIndex=-1 isDefault=false\n"
      "com.google.android.youtube.tv/com.google.android.apps.youtube.tv.activity.ShellActivity\n"
      "com.netflix.ninja/.Other$Inner\n"
      "9bad.start/.X notapackage/.Y\n";
  EXPECT_EQ(ActivityPackages(listing),
            (std::vector<std::string>{"com.netflix.ninja", "com.google.android.youtube.tv",
                                      "com.netflix.ninja", "bad.start"}));
  EXPECT_TRUE(ActivityPackages("No activities found").empty());
}

}  // namespace
}  // namespace tx::androidtv
