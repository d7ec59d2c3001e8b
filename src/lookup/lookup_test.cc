/*
 * Tests the title look-up client against two fake HTTP services, one for film searches and one for
 * series searches, which the fixture starts afresh for each test and points a Client at through
 * Settings. Each test loads answers into the fakes by query (SetAnswer) or switches how they
 * behave (SetMode), then calls Search, Movies or Series. It compares the result either as one
 * "kind name year" line per title or as written JSON. The cases pin the merge order, the outgoing
 * requests, field mapping, survival when one service fails, stalls or is cancelled, the answer
 * size cap and the environment defaults; PlainText is tested on its own.
 */
#include "lookup/lookup.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/strings.h"
#include "lookup/text.h"
#include "testing/eventually.h"
#include "testing/lookup/fake_lookup.h"

namespace tx::lookup {
namespace {

using tx::testing::Eventually;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using tx::testing::FakeLookup;
using Mode = tx::testing::FakeTitleService::Mode;

// kind, name and year of each title, as one line each.
std::vector<std::string> Lines(const std::vector<Title>& titles) {
  std::vector<std::string> lines;
  // An empty year still leaves the separating space, so a title without a year reads as "movie
  // Heat " with a trailing blank, as the merge cases expect.
  for (const Title& t : titles) lines.push_back(fmt::format("{} {} {}", t.kind, t.name, t.year));
  return lines;
}

// A minimal film or show for building fake answers; released is a date string, and the client
// takes its year from the first four characters.
struct Film {
  std::string name;
  std::string released;
};

// Builds an answer in the film service's shape: a resultCount and a results array of trackName and
// releaseDate objects. AnswerSizeLimit uses the exact byte length of this body as its limit.
std::string FilmsBody(const std::vector<Film>& films) {
  OrderedJson results = OrderedJson::array();
  for (const Film& f : films)
    results.push_back({{"trackName", f.name}, {"releaseDate", f.released}});
  return json::Write(OrderedJson{{"resultCount", films.size()}, {"results", results}});
}

// Builds an answer in the series service's shape: a bare top-level array whose items wrap each
// title in a "show" object next to a score.
std::string SeriesBody(const std::vector<Film>& shows) {
  OrderedJson list = OrderedJson::array();
  for (const Film& s : shows) {
    list.push_back({{"score", 1}, {"show", {{"name", s.name}, {"premiered", s.released}}}});
  }
  return json::Write(list);
}

class LookupTest : public ::testing::Test {
 protected:
  // A failed start aborts the test here, before any case can use a half-built fixture;
  // OneServiceFailingLeavesTheOther calls this again to get fresh services.
  void SetUp() override {
    Result<FakeLookup> fake = FakeLookup::Start();
    ASSERT_TRUE(fake) << fake.error().message();
    fake_ = std::move(*fake);
  }

  // The default of seven seconds matches the timeout that DefaultSettings is expected to give.
  Client MakeClient(Duration timeout = std::chrono::seconds(7)) const {
    Settings s;
    s.film_search = fake_.films->Address();
    s.series_search = fake_.series->Address();
    s.timeout = timeout;
    return Client(s);
  }

  FakeLookup fake_;
};

// The query carries spaces at both ends and still finds the fakes' "Dune" answers. Titles whose
// name equals the query come first, newest year first, with films and series mixed by year; the
// remaining titles then alternate between the two services.
TEST_F(LookupTest, DuneMergesExactMatchesFirstNewestFirstThenInterleaves) {
  Client client = MakeClient();
  std::vector<Title> titles = client.Search(Context(), "  Dune ", "");
  EXPECT_THAT(Lines(titles),
              ElementsAre("movie Dune 2021", "series Dune 2000", "movie Dune 1984",
                          "series Dune: Prophecy 2024", "movie Dune: Part Two 2024",
                          "series Children of Dune 2003", "movie Jodorowsky's Dune 2014"));
  ASSERT_EQ(titles.size(), 7u);
  EXPECT_EQ(json::Write(titles[0].ToJson()),
            R"({"kind":"movie","name":"Dune","year":"2021",)"
            R"("image":"https://art.example/thumb/dune-2021/300x450bb.jpg","rated":"PG-13",)"
            R"("genres":["Sci-Fi \u0026 Fantasy"],"runtime":"2h 35m",)"
            R"("overview":"A gifted young man born into a great destiny must travel to the most )"
            R"(dangerous planet in the universe to secure his family's future.",)"
            R"("by":"Denis Villeneuve"})");
  // A series carries score and status fields that films lack, and its runtime is written as
  // minutes per episode.
  EXPECT_EQ(
      json::Write(titles[1].ToJson()),
      R"({"kind":"series","name":"Dune","year":"2000",)"
      R"("image":"https://pictures.example/medium_portrait/dune-2000.jpg","score":6.9,)"
      R"("genres":["Drama","Science-Fiction"],"runtime":"95 min episodes",)"
      R"("overview":"A mini-series of Frank Herbert's novel: spice, sand \u0026 a prophecy.",)"
      R"("by":"Sci Fi Channel","status":"Ended"})");
  // The film without a long description falls back to the short one.
  EXPECT_EQ(titles[2].overview, "The desert planet Arrakis holds the spice.");
  // A series with nulls everywhere keeps only what it has.
  EXPECT_EQ(
      json::Write(titles[5].ToJson()),
      R"({"kind":"series","name":"Children of Dune","year":"2003",)"
      R"("genres":["Drama","Science-Fiction"],"runtime":"88 min episodes","status":"Ended"})");
}

// Each Search asks both services once, so two searches leave two requests on each fake.
TEST_F(LookupTest, RequestsCarryTheQueryAndUserAgent) {
  Client client = MakeClient();
  client.Search(Context(), "Dune: Part Two", "GB");
  client.Search(Context(), "Dune", "");
  std::vector<tx::testing::FakeTitleService::Request> films = fake_.films->Requests();
  std::vector<tx::testing::FakeTitleService::Request> series = fake_.series->Requests();
  ASSERT_EQ(films.size(), 2u);
  ASSERT_EQ(series.size(), 2u);
  EXPECT_EQ(films[0].path, "/search");
  // The film query keys appear in alphabetical order and are form-encoded (":" as %3A, space as
  // +), and at most 15 results are asked for. An empty country becomes "US", as the second request
  // shows.
  EXPECT_EQ(films[0].query, "country=GB&entity=movie&limit=15&media=movie&term=Dune%3A+Part+Two");
  EXPECT_EQ(films[1].params.at("country"), "US");
  EXPECT_EQ(series[0].path, "/search/shows");
  // The series service gets only the query; the country is not sent to it.
  EXPECT_EQ(series[0].query, "q=Dune%3A+Part+Two");
  // TX_SITE is a string literal macro joined to the surrounding literals at compile time.
  EXPECT_EQ(films[0].user_agent, "Tarnix/1 (+" TX_SITE ")");
  EXPECT_EQ(series[0].user_agent, "Tarnix/1 (+" TX_SITE ")");
}

// An empty query, spaces alone and a tab with a newline all count as blank, so nothing is returned
// and neither fake sees a request.
TEST_F(LookupTest, BlankQueryAsksNobody) {
  Client client = MakeClient();
  for (const char* q : {"", "   ", "\t\n"}) {
    EXPECT_THAT(client.Search(Context(), q, "US"), IsEmpty()) << Quote(q);
  }
  EXPECT_THAT(fake_.films->Requests(), IsEmpty());
  EXPECT_THAT(fake_.series->Requests(), IsEmpty());
}

TEST_F(LookupTest, MergeOrder) {
  // Fifteen of each matches the limit the film request asks for, so the last case gets two full
  // lists.
  std::vector<Film> many_films, many_series;
  for (int i = 0; i < 15; i++) {
    many_films.push_back({fmt::format("Film {}", i), "2001-01-01"});
    many_series.push_back({fmt::format("Show {}", i), "2002-01-01"});
  }
  struct Case {
    std::string name;
    std::string query;
    std::vector<Film> films;
    std::vector<Film> series;
    std::vector<std::string> want;
  };
  // In "Heat", the series named "Heat " keeps its trailing space in the output ("Heat  1995") yet
  // counts as an exact match. At 1995 the film stays ahead of the series, and the film with no
  // year goes last among the exact matches. In "amélie", AMÉLIE matches through case folding, but
  // "Amelie" does not, since accents are not folded.
  std::vector<Case> cases = {
      {"equal years keep their order, an empty year goes last",
       "Heat",
       {{"Heat", ""}, {"heat", "1995-12-15"}, {"HEAT", "1986-01-01"}},
       {{"Heat ", "1995-01-01"}, {"Heat", "1972-05-01"}},
       {"movie heat 1995", "series Heat  1995", "movie HEAT 1986", "series Heat 1972",
        "movie Heat "}},
      {"the longer list goes on alone",
       "Alien",
       {{"Alien", "1979-05-25"},
        {"Aliens", "1986-07-18"},
        {"Alien 3", "1992-05-22"},
        {"Alien: Covenant", "2017-05-19"}},
       {{"Alien Nation", "1989-09-18"}},
       {"movie Alien 1979", "series Alien Nation 1989", "movie Aliens 1986", "movie Alien 3 1992",
        "movie Alien: Covenant 2017"}},
      {"case is ignored beyond ASCII",
       "amélie",
       {{"AMÉLIE", "2001-04-25"}, {"Amelie", "2001-01-01"}},
       {},
       {"movie AMÉLIE 2001", "movie Amelie 2001"}},
      {"only series",
       "Lost",
       {},
       {{"Lost Girl", "2010-09-12"}, {"Lost", "2004-09-22"}},
       {"series Lost 2004", "series Lost Girl 2010"}},
      {"nothing found", "Nothing", {}, {}, {}},
      {"more than 24 are cut to 24, films and series in turn", "Many", many_films, many_series, {}},
  };
  // Twelve pairs, a film then a series, make the 24 expected lines; Film 12 to 14 and Show 12 to
  // 14 are dropped.
  for (int i = 0; i < 12; i++) {
    cases.back().want.push_back(fmt::format("movie Film {} 2001", i));
    cases.back().want.push_back(fmt::format("series Show {} 2002", i));
  }
  Client client = MakeClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Answers are set for each case's own query on a single shared client, so earlier cases'
    // answers cannot match a later query.
    fake_.films->SetAnswer(c.query, FilmsBody(c.films));
    fake_.series->SetAnswer(c.query, SeriesBody(c.series));
    EXPECT_EQ(Lines(client.Search(Context(), c.query, "")), c.want);
  }
}

// Each case wraps one result object in a one-film answer and reads it through Movies, which asks
// only the film service. 7260000 ms is 121 minutes, giving "2h 01m". 59999 ms is 0 minutes, giving
// "0h 00m", because minutes are truncated, not rounded. A zero time gives no runtime. Film
// descriptions stay raw, and an empty long one falls back to the short one.
TEST_F(LookupTest, FilmFields) {
  struct Case {
    std::string name;
    std::string result;  // one film of the answer, as JSON
    std::string want;    // the title, as JSON
  };
  std::vector<Case> cases = {
      {"121 minutes", R"({"trackName":"A","trackTimeMillis":7260000})",
       R"({"kind":"movie","name":"A","runtime":"2h 01m"})"},
      {"just under one minute", R"({"trackName":"A","trackTimeMillis":59999})",
       R"({"kind":"movie","name":"A","runtime":"0h 00m"})"},
      {"no or zero running time", R"({"trackName":"A","trackTimeMillis":0})",
       R"({"kind":"movie","name":"A"})"},
      {"only the first picture size is rewritten",
       R"({"trackName":"A","artworkUrl100":"https://p/100x100bb/x/100x100bb.jpg"})",
       R"({"kind":"movie","name":"A","image":"https://p/300x450bb/x/100x100bb.jpg"})"},
      {"a picture without the size stays", R"({"trackName":"A","artworkUrl100":"https://p/x.jpg"})",
       R"({"kind":"movie","name":"A","image":"https://p/x.jpg"})"},
      {"a short date gives no year", R"({"trackName":"A","releaseDate":"198"})",
       R"({"kind":"movie","name":"A"})"},
      {"four characters give the year", R"({"trackName":"A","releaseDate":"1984"})",
       R"({"kind":"movie","name":"A","year":"1984"})"},
      {"nulls read as absent",
       R"({"trackName":"A","artistName":null,"trackTimeMillis":null,"primaryGenreName":null})",
       R"({"kind":"movie","name":"A"})"},
      {"descriptions are kept as the service sends them",
       R"({"trackName":"A","shortDescription":"<b>bold</b> &amp;","longDescription":""})",
       R"({"kind":"movie","name":"A","overview":"\u003cb\u003ebold\u003c/b\u003e \u0026amp;"})"},
  };
  Client client = MakeClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Doubled braces are fmt's escape for literal braces in the wrapper around the result.
    fake_.films->SetAnswer("x", fmt::format(R"({{"resultCount":1,"results":[{}]}})", c.result));
    std::vector<Title> titles = client.Movies(Context(), "x", "US");
    ASSERT_EQ(titles.size(), 1u);
    EXPECT_EQ(json::Write(titles[0].ToJson()), c.want);
  }
}

// Each case wraps one show object in a one-item array and reads it through Series, which asks only
// the series service.
TEST_F(LookupTest, SeriesFields) {
  struct Case {
    std::string name;
    std::string show;  // the "show" object, as JSON
    std::string want;  // the title, as JSON
  };
  // A later end year gives a "2011–2019" span joined by an en dash, written as UTF-8 bytes. The
  // literal is split after \x93 because a hex escape keeps reading digits, so "2019" would
  // otherwise join it. A null network gives way to the web channel. A zero runtime and a null
  // rating are left out, and the summary goes through PlainText.
  std::vector<Case> cases = {
      {"ended in a later year", R"({"name":"S","premiered":"2011-04-17","ended":"2019-05-19"})",
       "{\"kind\":\"series\",\"name\":\"S\",\"year\":\"2011\xE2\x80\x93"
       "2019\"}"},
      {"ended in its first year", R"({"name":"S","premiered":"2011-04-17","ended":"2011-06-19"})",
       R"({"kind":"series","name":"S","year":"2011"})"},
      {"not ended", R"({"name":"S","premiered":"2011-04-17","ended":null})",
       R"({"kind":"series","name":"S","year":"2011"})"},
      {"an end without a start gives no year", R"({"name":"S","ended":"2019-05-19"})",
       R"({"kind":"series","name":"S"})"},
      {"the network comes before the web channel",
       R"({"name":"S","network":{"name":"HBO"},"webChannel":{"name":"Max"}})",
       R"({"kind":"series","name":"S","by":"HBO"})"},
      {"the web channel without a network",
       R"({"name":"S","network":null,"webChannel":{"name":"Netflix"}})",
       R"({"kind":"series","name":"S","by":"Netflix"})"},
      {"runtime and score", R"({"name":"S","averageRuntime":60,"rating":{"average":8.25}})",
       R"({"kind":"series","name":"S","score":8.25,"runtime":"60 min episodes"})"},
      {"a zero runtime and no rating",
       R"({"name":"S","averageRuntime":0,"rating":{"average":null},"image":null})",
       R"({"kind":"series","name":"S"})"},
      {"HTML summary to plain text",
       R"({"name":"S","summary":"  <p>Tom &amp; Jerry&#39;s <i>great</i> chase</p>\n"})",
       R"({"kind":"series","name":"S","overview":"Tom \u0026 Jerry's great chase"})"},
  };
  Client client = MakeClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.series->SetAnswer("x", fmt::format(R"([{{"score":1,"show":{}}}])", c.show));
    std::vector<Title> titles = client.Series(Context(), "x");
    ASSERT_EQ(titles.size(), 1u);
    EXPECT_EQ(json::Write(titles[0].ToJson()), c.want);
  }
}

// Tags are removed before references are decoded, so "&lt;b&gt;" ends as a literal "<b>". A "<"
// with no ">" after it keeps the rest. &nbsp; and &#160; decode to U+00A0, which TrimText strips.
// Unknown names and references without a semicolon stay as written, except the numeric one at the
// end of the text. &#150; reads as an en dash. Zero, a surrogate and an out-of-range number become
// U+FFFD.
TEST(PlainTextTest, RemovesTagsAndDecodesReferences) {
  struct Case {
    std::string html;
    std::string want;
  };
  std::vector<Case> cases = {
      {"<p>Fish &amp; chips</p>", "Fish & chips"},
      {"<p>caf&eacute; &#233; &#xE9; &#XE9</p>", "café é é é"},
      {"&nbsp;<p> spaced </p>&#160;\n", "spaced"},
      {"&lt;b&gt; is written, not a tag", "<b> is written, not a tag"},
      {"1 < 2 and no end", "1 < 2 and no end"},
      {"a <br/>b<b>c</b>", "a bc"},
      {"&bogus; &amp &#; &", "&bogus; &amp &#; &"},
      {"&#150; &#8211; &ndash;", "\u2013 \u2013 \u2013"},
      {"&#0;&#xD800;&#99999999;", "\uFFFD\uFFFD\uFFFD"},
      {"<p>Emoji &#x1F600;</p>", "Emoji \U0001F600"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PlainText(c.html), c.want) << Quote(c.html);
  }
}

TEST_F(LookupTest, OneServiceFailingLeavesTheOther) {
  struct Case {
    std::string name;
    Mode films;
    Mode series;
    std::string film_body;  // overrides the fixture when set
    std::vector<std::string> want;
  };
  // The default "Dune" answers split by service, each in the order that service's titles take in
  // the merged result of the first test.
  const std::vector<std::string> films_only = {"movie Dune 2021", "movie Dune 1984",
                                               "movie Dune: Part Two 2024",
                                               "movie Jodorowsky's Dune 2014"};
  const std::vector<std::string> series_only = {"series Dune 2000", "series Dune: Prophecy 2024",
                                                "series Children of Dune 2003"};
  std::vector<Case> cases = {
      {"films error", Mode::kError, Mode::kOk, "", series_only},
      {"films garbage", Mode::kGarbage, Mode::kOk, "", series_only},
      {"films of the wrong type", Mode::kOk, Mode::kOk,
       R"({"results":[{"trackName":"Dune","trackTimeMillis":"long"}]})", series_only},
      {"films not a list", Mode::kOk, Mode::kOk, R"({"results":{"trackName":"Dune"}})",
       series_only},
      {"films answer a list", Mode::kOk, Mode::kOk, R"([])", series_only},
      {"series error", Mode::kOk, Mode::kError, "", films_only},
      {"series garbage", Mode::kOk, Mode::kGarbage, "", films_only},
      {"films down", Mode::kDown, Mode::kOk, "", series_only},
      {"series down", Mode::kOk, Mode::kDown, "", films_only},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // fresh services: down is for good
    fake_.films->SetMode(c.films);
    fake_.series->SetMode(c.series);
    // The body replaces the fixture's "Dune" answer only for cases that give one.
    if (!c.film_body.empty()) fake_.films->SetAnswer("Dune", c.film_body);
    // A client made after SetUp targets the services just started, not those of the previous case.
    EXPECT_EQ(Lines(MakeClient().Search(Context(), "Dune", "US")), c.want);
  }
}

TEST_F(LookupTest, SlowServiceTimesOutWhileTheOtherAnswers) {
  // A short whole-request limit keeps the test quick; the fast service
  // answers on loopback well within it.
  Client client = MakeClient(std::chrono::seconds(1));
  // With a one-second limit, the slow film request is abandoned and only the series titles come
  // back. Then the roles are swapped on the same client, so one timed-out request does not spoil
  // the next search.
  fake_.films->SetMode(Mode::kSlow);
  EXPECT_EQ(Lines(client.Search(Context(), "Dune", "")),
            (std::vector<std::string>{"series Dune 2000", "series Dune: Prophecy 2024",
                                      "series Children of Dune 2003"}));
  fake_.films->SetMode(Mode::kOk);
  fake_.series->SetMode(Mode::kSlow);
  EXPECT_EQ(
      Lines(client.Search(Context(), "Dune", "")),
      (std::vector<std::string>{"movie Dune 2021", "movie Dune 1984", "movie Dune: Part Two 2024",
                                "movie Jodorowsky's Dune 2014"}));
}

// Both services stall, and the client's timeout is an hour, so only the context can end the
// search, whether by cancel or by deadline.
TEST_F(LookupTest, EndingTheContextStopsBothRequests) {
  fake_.films->SetMode(Mode::kSlow);
  fake_.series->SetMode(Mode::kSlow);
  Client client = MakeClient(std::chrono::hours(1));
  for (bool by_deadline : {false, true}) {
    SCOPED_TRACE(by_deadline ? "deadline" : "cancel");
    // The deadline is measured on this fake clock, so advancing it by 30 seconds fires the
    // deadline at once, with no real wait.
    FakeClock clock;
    Context ctx = by_deadline ? Context::Background(&clock).WithTimeout(std::chrono::seconds(30))
                              : Context().WithCancel();
    // The search result replaces this one-item list, so an empty list afterwards proves Search
    // returned and assigned, not that it never ran.
    Title placeholder;
    placeholder.name = "placeholder";
    std::vector<Title> titles = {placeholder};
    int held = fake_.films->Held();
    std::jthread search([&] { titles = client.Search(ctx, "Dune", ""); });
    // Waiting until each fake holds one more request than before ensures both requests are in
    // flight before the context ends.
    ASSERT_TRUE(Eventually(
        [&] { return fake_.films->Held() == held + 1 && fake_.series->Held() == held + 1; }));
    if (by_deadline) {
      clock.Advance(std::chrono::seconds(30));
    } else {
      ctx.Cancel();
    }
    // The join comes before reading titles, which the search thread writes.
    search.join();
    EXPECT_THAT(titles, IsEmpty());
  }
}

// A limit equal to the body's size still yields the title, while one byte less, or a tiny 16,
// yields nothing; the limit is inclusive.
TEST_F(LookupTest, AnswerSizeLimit) {
  std::string body = FilmsBody({{"Big", "2020-01-01"}});
  fake_.films->SetAnswer("Big", body);
  for (size_t limit : {body.size(), body.size() - 1, size_t{16}}) {
    // The settings are copied from a fixture client, so only max_body differs from the fake
    // addresses.
    Settings s = MakeClient().settings();
    s.max_body = limit;
    std::vector<Title> titles = Client(s).Movies(Context(), "Big", "US");
    EXPECT_EQ(titles.size(), limit == body.size() ? 1u : 0u) << limit;
  }
}

TEST_F(LookupTest, EnvironmentPointsTheSharedClientAtTheServices) {
  // Empty variables count as unset, so the defaults point at https services with a 7 second
  // timeout and a 4 MiB (4194304 byte) body cap.
  setenv("TX_LOOKUP_ITUNES", "", 1);
  setenv("TX_LOOKUP_TVMAZE", "", 1);
  Settings defaults = DefaultSettings();
  EXPECT_TRUE(defaults.film_search.starts_with("https://")) << defaults.film_search;
  EXPECT_TRUE(defaults.series_search.starts_with("https://")) << defaults.series_search;
  EXPECT_EQ(defaults.timeout, std::chrono::seconds(7));
  EXPECT_EQ(defaults.max_body, 4194304u);

  // Once the fake addresses are exported, DefaultSettings and the free Search function both use
  // them, giving the same seven Dune titles as the first test.
  fake_.ExportEnv();
  Settings set = DefaultSettings();
  EXPECT_EQ(set.film_search, fake_.films->Address());
  EXPECT_EQ(set.series_search, fake_.series->Address());
  EXPECT_EQ(Lines(Search(Context(), "Dune", "")).size(), 7u);
  // Unsetting afterwards keeps these addresses out of other tests in the same process.
  unsetenv("TX_LOOKUP_ITUNES");
  unsetenv("TX_LOOKUP_TVMAZE");
}

}  // namespace
}  // namespace tx::lookup
