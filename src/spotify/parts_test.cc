// The music client's pure pieces: encodings, input checks, the refusal
// sentences, play bodies, image choice and the reading of list answers.
#include "spotify/parts.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "testing/spotify/fake_spotify.h"

namespace tx::spotify {
namespace {

// A file that fails to read or parse is reported as a failure but gives a null document, so the
// test carries on and fails on its expectations instead of crashing.
OrderedJson Fixture(const std::string& name) {
  Result<std::string> text = fs::ReadFile(fs::Join(testing::SpotifyTestdata(), name));
  EXPECT_TRUE(text) << name;
  Result<OrderedJson> j = json::ParseOrdered(text ? *text : "");
  EXPECT_TRUE(j) << name;
  return j ? *j : OrderedJson();
}

// Like Fixture, but for inline text; a parse failure yields null, which the readers treat as
// empty.
OrderedJson J(std::string_view text) {
  Result<OrderedJson> j = json::ParseOrdered(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : OrderedJson();
}

// Each item becomes "kind name | sub", so a whole answer can be compared as one list of strings.
std::vector<std::string> Names(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const Item& it : items) out.push_back(it.kind + " " + it.name + " | " + it.sub);
  return out;
}

TEST(PartsTest, FormsSortTheirKeysAndEscapeLikeAQuery) {
  // The keys go in as type, q, limit and come out sorted. The space becomes "+", "&" becomes %26,
  // and "," becomes %2C.
  EXPECT_EQ(EncodeForm({{"type", "track,artist"}, {"q", "blue rooms & more"}, {"limit", "8"}}),
            "limit=8&q=blue+rooms+%26+more&type=track%2Cartist");
  EXPECT_EQ(EncodeForm({}), "");
  // The address's own ':' and '/' are escaped, so it reads as one value.
  EXPECT_EQ(EncodeForm({{"redirect_uri", "http://127.0.0.1:8765/"}}),
            "redirect_uri=http%3A%2F%2F127.0.0.1%3A8765%2F");
}

TEST(PartsTest, InputChecks) {
  struct Case {
    std::string text;
    bool client_id, item, redirect;
  };
  // Every text runs through all three checks, so each row also states that the other two reject
  // it.
  const std::vector<Case> cases = {
      {"0123456789abcdef0123456789ABCDEF", true, false, false},
      {"0123456789abcdef0123456789ABCDE", false, false, false},    // 31 digits
      {"0123456789abcdef0123456789ABCDEF0", false, false, false},  // 33
      {"0123456789abcdeg0123456789ABCDEF", false, false, false},   // a g
      {"spotify:track:4uLU6hMCjMI75M1A2tKUQC", false, true, false},
      {"spotify:show:0123456789", false, true, false},
      {"spotify:show:012345678", false, false, false},  // 9 characters
      {"spotify:track:" + std::string(41, 'a'), false, false, false},
      {"spotify:user:4uLU6hMCjMI75M1A2tKUQC", false, false, false},
      {"spotify:track:4uLU6hMCjMI75M1A2tKUQ-", false, false, false},
      {"spotify:track:4uLU6hMCjMI75M1A2tKUQC:x", false, false, false},
      {"http://127.0.0.1:8765/", false, false, true},
      {"http://127.0.0.1/", false, false, true},
      {"HTTP://127.0.0.1:8765/app/", false, false, true},
      {"https://tarnix.example/app/", false, false, true},
      {"https://anything.example:4443/", false, false, true},
      {"http://localhost:8765/", false, false, false},
      {"http://[::1]:8765/", false, false, false},
      {"http://127.0.0.1.evil.example/", false, false, false},
      {"http://127.0.0.1@evil.example/", false, false, false},
      {"http://127.0.0.2:8765/", false, false, false},
      {"ftp://127.0.0.1/", false, false, false},
      {"127.0.0.1:8765", false, false, false},
      {"http://127.0.0.1:87x/", false, false, false},
      {"https://tarnix.example/a b", false, false, false},
      {"", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidClientID(c.text), c.client_id) << c.text;
    EXPECT_EQ(ValidItemURI(c.text), c.item) << c.text;
    EXPECT_EQ(RedirectAllowed(c.text), c.redirect) << c.text;
  }
}

TEST(PartsTest, ChallengeAndRandomStrings) {
  // The worked example of the PKCE standard.
  EXPECT_EQ(Challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // 48 bytes give 64 characters and 16 bytes give 22. Two draws of 48 bytes are expected to
  // differ.
  Result<std::string> a = RandomString(48), b = RandomString(48), state = RandomString(16);
  ASSERT_TRUE(a && b && state);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(state->size(), 22u);
  EXPECT_NE(*a, *b);
  // Only base64url letters: no '+', '/' or '=' padding.
  EXPECT_EQ(
      a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
}

TEST(PartsTest, Friendly) {
  struct Case {
    int status;
    std::string reason, message;
    std::string want;  // the beginning of the sentence
  };
  // The dashboard text is passed through only into the owner sentence.
  const std::string dash = "developer.spotify.com";
  // Only the start of each sentence is checked, because some sentences end with the service's own
  // message.
  const std::vector<Case> cases = {
      {403, "", "The app Owner needs Premium",
       "Spotify needs Premium on the account that owns "
       "your Spotify developer app (the one you used at "
       "developer.spotify.com). Spotify says: The app "
       "Owner needs Premium"},
      {403, "", "PREMIUM required",
       "Spotify says the account signed in here doesn't have Premium. "
       "If yours does, tap Disconnect, then Connect and pick your "
       "Premium account on Spotify's page (\"Not you?\"). Spotify "
       "says: PREMIUM required"},
      {500, "PREMIUM_REQUIRED", "", "Spotify says the account signed in here doesn't have"},
      {404, "", "No active Device found",
       "Spotify isn't playing on anything right now. Start a "
       "song in the Spotify app (or on the receiver), then you "
       "can change it from here"},
      {400, "NO_ACTIVE_DEVICE", "x", "Spotify isn't playing on anything right now."},
      {429, "", "slow down", "Spotify is busy; wait a few seconds and try again"},
      {429, "PREMIUM_REQUIRED", "", "Spotify says the account signed in here"},  // rule order
      {403, "", "",
       "Spotify refused this account. In the Spotify developer dashboard, open your "
       "app > Settings > User Management and add the email of the Spotify account "
       "you signed in with (it needs Spotify Premium), then disconnect and connect "
       "again here"},
      {403, "", "User not registered in the Developer Dashboard", "Spotify refused this account."},
      {403, "", "Forbidden", "Spotify: Forbidden"},
      {404, "", "Not found", "Spotify: Not found"},
      {500, "", "", "Spotify answered 500"},
  };
  // The texts match regardless of case: "PREMIUM required" and "No active Device found" still hit
  // their rules.
  for (const Case& c : cases) {
    std::string got = Friendly(c.status, c.reason, c.message, dash);
    EXPECT_TRUE(got.starts_with(c.want)) << c.status << " " << c.message << "\n" << got;
  }
}

TEST(PartsTest, PlayBody) {
  const std::string song = "spotify:track:4uLU6hMCjMI75M1A2tKUQC";
  const std::string list = "spotify:playlist:37i9dQZF1DXcBWIGoYBM5M";
  const std::string album = "spotify:album:1DFixLWuPkv3KT3TnV35m3";
  const std::string episode = "spotify:episode:512ojhOuo1ktJprKbVcKyQ";
  struct Case {
    std::string uri, context;
    std::string want;  // the body's JSON, "none", or the error
  };
  // Rows with "bad" and "spotify:bad" show that an invalid value is dropped whenever the other one
  // is a valid item.
  const std::vector<Case> cases = {
      {song, list, R"({"context_uri":")" + list + R"(","offset":{"uri":")" + song + R"("}})"},
      {"", list, R"({"context_uri":")" + list + R"("})"},
      {"bad", list, R"({"context_uri":")" + list + R"("})"},
      {album, "", R"({"context_uri":")" + album + R"("})"},
      {song, "", R"({"uris":[")" + song + R"("]})"},
      {episode, "", R"({"uris":[")" + episode + R"("]})"},
      {song, "spotify:bad", R"({"uris":[")" + song + R"("]})"},
      {"spotify:track:short", "", "unknown Spotify item"},
      {"", "nonsense", "unknown Spotify item"},
      {"", "", "none"},
  };
  for (const Case& c : cases) {
    Result<std::optional<OrderedJson>> body = PlayBody(c.uri, c.context);
    // The result reads as three kinds of string: the error's message, the body's JSON, or "none"
    // for resume.
    std::string got = !body ? body.error().message() : *body ? json::Write(**body) : "none";
    EXPECT_EQ(got, c.want) << c.uri << " in " << c.context;
  }
}

TEST(PartsTest, SeekPositions) {
  struct Case {
    std::string action;
    std::optional<int64_t> want;
  };
  // The last rows cover a missing number, a sign, an exponent, a sixteen-digit value and an action
  // that is not a seek.
  const std::vector<Case> cases = {
      {"seek:0", 0},
      {"seek:61000", 61000},
      {"seek:007", 7},
      {"seek:-5", std::nullopt},
      {"seek:abc", std::nullopt},
      {"seek:", std::nullopt},
      {"seek:+5", std::nullopt},
      {"seek:1e3", std::nullopt},
      {"seek:9999999999999999", std::nullopt},
      {"stop", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(SeekPosition(c.action), c.want) << c.action;
}

TEST(PartsTest, PickImage) {
  struct Case {
    std::string images;
    std::string want;
  };
  // Row three picks the 120-wide image, the narrowest at the limit. In row four both null widths
  // read as 0, so the first one stays.
  const std::vector<Case> cases = {
      {R"([{"url":"a","width":640},{"url":"b","width":300},{"url":"c","width":64}])", "b"},
      {R"([{"url":"a","width":64},{"url":"b","width":32}])", "a"},
      {R"([{"url":"a","width":64},{"url":"b","width":120},{"url":"c","width":200}])", "b"},
      {R"([{"url":"a","width":null},{"url":"b","width":null}])", "a"},
      {R"([null,{"url":"b","width":640}])", "b"},
      {R"([])", ""},
      {R"(null)", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(PickImage(J(c.images)), c.want) << c.images;
}

// The playlists start with a null, which is skipped and not counted, so lists A to D are taken:
// 2+3+4+4 gives 13 items.
TEST(PartsTest, SearchOrderAndLimits) {
  // 5 artists, 3 songs, 6 albums and playlists [null, A..E].
  std::vector<Item> items = SearchItems(Fixture("search.json"));
  EXPECT_EQ(Names(items),
            (std::vector<std::string>{
                "artist Artist V | Artist", "artist Artist W | Artist", "track Song K | Nova Lane",
                "track Song L | Nova Lane", "track Song M | Nova Lane",
                "album Album P | Album · Nova Lane, The Quiet",
                "album Album Q | Album · Nova Lane, The Quiet",
                "album Album R | Album · Nova Lane, The Quiet",
                "album Album S | Album · Nova Lane, The Quiet",
                "playlist List A | Playlist · DJ Mara", "playlist List B | Playlist · DJ Mara",
                "playlist List C | Playlist · DJ Mara", "playlist List D | Playlist · DJ Mara"}));
  ASSERT_EQ(items.size(), 13u);
  EXPECT_EQ(items[0].image, "https://i.scdn.example/artist1/160");
  EXPECT_EQ(items[2].uri, "spotify:track:Track01xxxxxxxxxxxxxxxx");
  // A song's picture comes from its album's images, not from the song itself.
  EXPECT_EQ(items[2].image, "https://i.scdn.example/album1/300");
  for (const Item& it : items) {
    EXPECT_TRUE(it.playable);
    // browse holds only for albums and playlists; every item here is playable.
    EXPECT_EQ(it.browse, it.kind == "album" || it.kind == "playlist") << it.name;
  }
  // The key order in the written JSON follows the insertion order in Item::ToJson.
  EXPECT_EQ(json::Write(items[2].ToJson()),
            R"({"uri":"spotify:track:Track01xxxxxxxxxxxxxxxx","name":"Song K","sub":"Nova Lane",)"
            R"("image":"https://i.scdn.example/album1/300","kind":"track","playable":true,)"
            R"("browse":false})");
}

TEST(PartsTest, ListAnswers) {
  // Recent plays come back once per URI, in the order of their first play.
  EXPECT_EQ(Names(RecentItems(Fixture("recent.json"))),
            (std::vector<std::string>{"track Song A | Nova Lane", "track Song B | Nova Lane",
                                      "track Song C | Nova Lane"}));
  EXPECT_EQ(Names(PlaylistItems(Fixture("playlists.json"))),
            (std::vector<std::string>{"playlist Morning | Ada Listener",
                                      "playlist Dinner | Ada Listener"}));
  // Rows under "item" or "track"; the episode, the gap and the null left out.
  EXPECT_EQ(Names(PlaylistTracks(Fixture("playlist-items.json"))),
            (std::vector<std::string>{"track Row One | Nova Lane", "track Row Two | Nova Lane",
                                      "track Row Three | Nova Lane"}));
  std::vector<Item> album = AlbumItems(Fixture("album.json"));
  EXPECT_EQ(Names(album), (std::vector<std::string>{"track Blue One | Nova Lane",
                                                    "track Blue Two | Nova Lane, The Quiet"}));
  for (const Item& it : album) EXPECT_EQ(it.image, "https://i.scdn.example/blue/300");
}

TEST(PartsTest, AnswersOfTheWrongShapeFailToDecode) {
  // In order: items as a string makes List throw; a numeric name makes Text throw; a list where an
  // object is wanted makes Member throw; a text width makes Int throw BadNumber.
  const std::vector<std::string> bad = {
      R"({"tracks":{"items":"many"}})",
      R"({"artists":{"items":[{"name":5}]}})",
      R"({"albums":[1]})",
      R"({"tracks":{"items":[{"uri":"spotify:track:x","album":{"images":[{"width":"wide"}]}}]}})",
  };
  for (const std::string& text : bad) {
    OrderedJson answer = J(text);
    // Each case must fail as a whole through Decode, not produce a partial list.
    Result<std::vector<Item>> got = Decode([&] { return SearchItems(answer); });
    EXPECT_FALSE(got) << text;
    if (!got) {
      // In words: the library's own text stays in the log.
      EXPECT_THAT(got.error().message(), ::testing::StartsWith("Spotify's answer")) << text;
      // The library's exception text must not leak into the user's message.
      EXPECT_THAT(got.error().message(), ::testing::Not(::testing::HasSubstr("json."))) << text;
    }
  }
  // A null answer is not an error: every member reads as empty or 0.
  OrderedJson empty;
  Result<NowPlaying> now = Decode([&] { return ReadNow(empty); });
  ASSERT_TRUE(now);
  EXPECT_EQ(json::Write(now->ToJson()), R"({"playing":false,"progress":0,"duration":0})");
}

// The service's numbers are whole numbers of 64 bits; anything else fails
// the answer instead of wrapping round.
TEST(PartsTest, NumbersOutOfRangeFailToDecode) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  const std::string song = R"("item":{"uri":"spotify:track:4uLU6hMCjMI75M1A2tKUQC","duration_ms":)";
  // 1e300 and 1.5 are floats, and 18446744073709551615 is unsigned above INT64_MAX: all three
  // throw BadNumber. A quoted "5" is not an integer either. INT64_MAX itself is accepted.
  const Case cases[] = {
      {"progress 1e300", R"({"progress_ms":1e300})", false},
      {"progress of a fraction", R"({"progress_ms":1.5})", false},
      {"progress past 64 bits", R"({"progress_ms":18446744073709551615})", false},
      {"progress as a text", R"({"progress_ms":"5"})", false},
      {"progress at the top of 64 bits", R"({"progress_ms":9223372036854775807})", true},
      {"duration 1e300", "{" + song + "1e300}}", false},
      {"duration", "{" + song + "200000}}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrderedJson answer = J(c.text);
    Result<NowPlaying> got = Decode([&] { return ReadNow(answer); });
    EXPECT_EQ(got.has_value(), c.ok);
    if (!got) {
      EXPECT_TRUE(got.error().message().starts_with("Spotify's answer: ")) << got.error().message();
    }
  }
  OrderedJson wide = J(R"([{"url":"a","width":1e300},{"url":"b","width":300}])");
  // A float width fails the whole image choice instead of being compared.
  EXPECT_FALSE(Decode([&] { return PickImage(wide); }));
  OrderedJson token = J(R"({"access_token":"t","expires_in":1e300})");
  Result<int64_t> life = Decode([&] { return Int(token, "expires_in"); });
  ASSERT_FALSE(life);
  // BadNumber's message names the key, so the error shows which member was wrong.
  EXPECT_THAT(life.error().message(), ::testing::HasSubstr("expires_in: want a whole number"));
}

}  // namespace
}  // namespace tx::spotify
