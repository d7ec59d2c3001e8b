// Film and series look-up by title, for the TV search screen.
//
// Films come from the iTunes Search service and series from TVmaze. Both
// services are asked at once; their answers are merged into one list with
// the exact name matches first. A search never fails: a service that cannot
// be reached, is too slow, answers another status than 200 or sends JSON
// that does not decode simply contributes no titles.
//
// Thread safety: a Client is immutable after construction and may be used by
// any number of searches at once; Search may be called from any thread.
#ifndef TX_LOOKUP_LOOKUP_H_
#define TX_LOOKUP_LOOKUP_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "netutil/http_client.h"

namespace tx::lookup {

// One film or series.
struct Title {
  std::string kind;  // "movie" or "series"
  std::string name;
  std::string year;  // "2021", or "2011–2019" for a series that ended later
  std::string image;
  std::string rated;  // a film's content rating
  double score = 0;   // a series' average rating
  std::vector<std::string> genres;
  std::string runtime;   // "2h 35m" or "60 min episodes"
  std::string overview;  // plain text
  std::string by;        // a film's artist, a series' network or web channel
  std::string status;    // a series' status as the service words it

  // The record in its field order; empty texts and lists and a zero score
  // are left out.
  OrderedJson ToJson() const;

  bool operator==(const Title&) const = default;
};

// The titles as a JSON list of records.
OrderedJson ToJson(const std::vector<Title>& titles);

// The most titles one search returns.
inline constexpr size_t kMaxTitles = 24;

// Where the two services are and how much they may take.
struct Settings {
  std::string film_search;                     // the film service's search address
  std::string series_search;                   // the series service's show search address
  Duration timeout = std::chrono::seconds(7);  // whole request, redirects included
  size_t max_body = 4 << 20;                   // bytes of an answer that are read
};

// The services' real addresses, each replaced as a whole by the environment
// variable "TX_LOOKUP_ITUNES" or "TX_LOOKUP_TVMAZE" when that is set and not
// empty; the time-out and size limit at their defaults.
Settings DefaultSettings();

class Client {
 public:
  explicit Client(Settings settings);

  // The merged titles for query `q` (trimmed; blank gives an empty list
  // without any request) in country `country` ("US" when empty): the exact
  // name matches (ignoring case) of films then series, newest year first,
  // followed by the other films and series taken in turn, at most
  // kMaxTitles. Both services are asked at once; ending `ctx` stops both
  // requests. Never fails.
  std::vector<Title> Search(const Context& ctx, std::string_view q, std::string_view country) const;

  // The films the film service finds for `q` in `country`, in its order;
  // empty on any failure.
  std::vector<Title> Movies(const Context& ctx, std::string_view q, std::string_view country) const;
  // The series the series service finds for `q`, in its order; empty on
  // any failure.
  std::vector<Title> Series(const Context& ctx, std::string_view q) const;

  // GETs `address` and decodes a 200 answer as JSON (at most max_body bytes
  // are read). Fails with the request's error, "<address> answered <status>"
  // for another status, the decoding error, or the context's error when
  // `ctx` ends first.
  Result<OrderedJson> GetJson(const Context& ctx, const std::string& address) const;

  const Settings& settings() const { return settings_; }

 private:
  Settings settings_;
  netutil::HttpClient http_;
};

// The titles of a decoded film service answer ({"results": [...]}) and of
// a series service answer ([{"show": {...}}, ...]), in the service's order,
// as the searches read them; null gives none. Fail with the first field of
// the wrong type. The searches read their answers with these.
Result<std::vector<Title>> ReadFilmAnswer(const OrderedJson& answer);
Result<std::vector<Title>> ReadSeriesAnswer(const OrderedJson& answer);

// Searches with one process-wide Client made from DefaultSettings() on first
// use.
std::vector<Title> Search(const Context& ctx, std::string_view q, std::string_view country);

}  // namespace tx::lookup

#endif  // TX_LOOKUP_LOOKUP_H_
