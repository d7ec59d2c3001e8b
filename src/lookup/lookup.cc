/*
 * Looks up a title at a film service and a series service and merges their answers. Search trims
 * the query, then asks both services at once on two threads through Movies and Series, and joins
 * both before Merge reads the lists. Each service goes through Fetch: GetJson fetches and parses,
 * then a decoder builds Titles with one Reader. The Reader keeps only the first type error, and
 * that error makes the whole answer yield nothing. The only shared state is the process-wide
 * Client that the free Search makes once.
 */
#include "lookup/lookup.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/process.h"
#include "base/strings.h"
#include "lookup/text.h"

#ifndef TX_SITE
#error "TX_SITE must be defined as the product web site's address"
#endif

namespace tx::lookup {
namespace {

constexpr char kFilmSearch[] = "https://itunes.apple.com/search";
constexpr char kSeriesSearch[] = "https://api.tvmaze.com/search/shows";

// An unset and an empty variable both give the fallback.
std::string FromEnv(const char* name, const char* fallback) {
  std::string value = Env(name);
  return value.empty() ? fallback : value;
}

// Reads typed members of a decoded answer the way a typed decoder does: an
// absent or null member leaves the target as it is, a member of another
// type is a decoding error (the first one is kept).
class Reader {
 public:
  void Text(const OrderedJson& obj, const char* key, std::string* out) {
    const OrderedJson* v = Member(obj, key);
    if (v == nullptr) return;
    if (!v->is_string()) return Wrong(key, "a text", *v);
    *out = v->get<std::string>();
  }

  // The number must be a whole number that fits in int64_t. A float such as 1.5 or an unsigned
  // value above INT64_MAX is a type error, and the target stays unchanged.
  void Int(const OrderedJson& obj, const char* key, int64_t* out) {
    const OrderedJson* v = Member(obj, key);
    if (v == nullptr) return;
    if (!v->is_number_integer() ||
        (v->is_number_unsigned() &&
         v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
      return Wrong(key, "a whole number", *v);
    }
    *out = v->get<int64_t>();
  }

  void Number(const OrderedJson& obj, const char* key, double* out) {
    const OrderedJson* v = Member(obj, key);
    if (v == nullptr) return;
    if (!v->is_number()) return Wrong(key, "a number", *v);
    *out = v->get<double>();
  }

  // A list of texts; null entries read as empty texts.
  void Texts(const OrderedJson& obj, const char* key, std::vector<std::string>* out) {
    const OrderedJson* v = List(obj, key);
    if (v == nullptr) return;
    // Cleared only once the list itself is present, so an absent or null list keeps the earlier
    // contents.
    out->clear();
    for (const OrderedJson& item : *v) {
      if (item.is_null()) {
        out->emplace_back();
      } else if (item.is_string()) {
        out->push_back(item.get<std::string>());
      } else {
        return Wrong(key, "texts", item);
      }
    }
  }

  // The nested object, or nullptr when it is absent, null or not an object.
  const OrderedJson* Object(const OrderedJson& obj, const char* key) {
    const OrderedJson* v = Member(obj, key);
    if (v == nullptr) return nullptr;
    if (!v->is_object()) {
      Wrong(key, "an object", *v);
      return nullptr;
    }
    return v;
  }

  // The nested list, or nullptr when it is absent, null or not a list.
  const OrderedJson* List(const OrderedJson& obj, const char* key) {
    const OrderedJson* v = Member(obj, key);
    if (v == nullptr) return nullptr;
    if (!v->is_array()) {
      Wrong(key, "a list", *v);
      return nullptr;
    }
    return v;
  }

  // Only the first error is kept, and later ones are dropped, so the message names the first bad
  // field met in reading order.
  void Wrong(std::string_view what, std::string_view want, const OrderedJson& got) {
    if (!error_) error_ = Errorf("{}: want {}, got {}", what, want, got.type_name());
  }

  Status status() const {
    if (error_) return Fail(*error_);
    return {};
  }

 private:
  static const OrderedJson* Member(const OrderedJson& obj, const char* key) {
    auto it = obj.find(key);
    // A null member is treated as absent, so a service's explicit null never overwrites a default.
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }

  std::optional<Error> error_;
};

Title FilmTitle(Reader& r, const OrderedJson& item) {
  Title t;
  t.kind = "movie";
  // Read into locals first, because these fields need reworking before they go into the Title.
  std::string release, genre, artwork, long_text, short_text;
  int64_t millis = 0;
  r.Text(item, "trackName", &t.name);
  r.Text(item, "artistName", &t.by);
  r.Text(item, "releaseDate", &release);
  r.Text(item, "primaryGenreName", &genre);
  r.Text(item, "contentAdvisoryRating", &t.rated);
  r.Text(item, "artworkUrl100", &artwork);
  r.Int(item, "trackTimeMillis", &millis);
  r.Text(item, "longDescription", &long_text);
  r.Text(item, "shortDescription", &short_text);

  // The long description wins, and the short one is used only when the long one is empty or
  // absent.
  t.overview = long_text.empty() ? short_text : long_text;
  // Needs at least four characters, so "2021-03-05" gives "2021" and a shorter text gives no year.
  if (release.size() > 3) t.year = release.substr(0, 4);
  if (!genre.empty()) t.genres.push_back(genre);
  // Example: 8700000 ms is 145 minutes, which the format turns into "2h 25m". A zero or negative
  // duration leaves the runtime empty.
  if (millis > 0) {
    int64_t minutes = millis / 60000;
    t.runtime = fmt::format("{}h {:02}m", minutes / 60, minutes % 60);
  }
  // The service names its picture sizes in the address; ask for a poster.
  if (size_t at = artwork.find("100x100bb"); at != std::string::npos) {
    // Nine is the length of "100x100bb". Only the first occurrence is replaced, and an address
    // without it is kept as is.
    artwork.replace(at, 9, "300x450bb");
  }
  t.image = artwork;
  return t;
}

// The film answer: {"results": [...]}.
Result<std::vector<Title>> DecodeFilms(const OrderedJson& answer) {
  std::vector<Title> titles;
  if (answer.is_null()) return titles;
  if (!answer.is_object()) {
    return Fail(Errorf("film answer: want an object, got {}", answer.type_name()));
  }
  Reader r;
  // A missing or non-list "results" yields no titles. A non-list also records an error, so the
  // answer fails.
  if (const OrderedJson* results = r.List(answer, "results")) {
    for (const OrderedJson& item : *results) {
      if (item.is_null()) continue;
      if (!item.is_object()) {
        r.Wrong("results", "objects", item);
        // Stops at the first item that is not an object, and the recorded error fails the answer.
        break;
      }
      titles.push_back(FilmTitle(r, item));
    }
  }
  // A bad field in any one item discards every title of this answer.
  if (Status s = r.status(); !s) return Fail(s.error());
  return titles;
}

Title SeriesTitle(Reader& r, const OrderedJson& show) {
  Title t;
  t.kind = "series";
  std::string premiered, ended, summary;
  int64_t minutes = 0;
  r.Text(show, "name", &t.name);
  r.Texts(show, "genres", &t.genres);
  r.Text(show, "status", &t.status);
  r.Int(show, "averageRuntime", &minutes);
  r.Text(show, "premiered", &premiered);
  r.Text(show, "ended", &ended);
  r.Text(show, "summary", &summary);
  if (const OrderedJson* rating = r.Object(show, "rating")) r.Number(*rating, "average", &t.score);
  const OrderedJson* network = r.Object(show, "network");
  const OrderedJson* channel = r.Object(show, "webChannel");
  // The network is preferred, and the web channel's name is used only when there is no network
  // object.
  if (network != nullptr) {
    r.Text(*network, "name", &t.by);
  } else if (channel != nullptr) {
    r.Text(*channel, "name", &t.by);
  }
  if (const OrderedJson* image = r.Object(show, "image")) r.Text(*image, "medium", &t.image);

  if (premiered.size() > 3) {
    t.year = premiered.substr(0, 4);
    // A premiere of "2011-04-17" with an end of "2019-05-19" gives "2011–2019". An end in the same
    // year keeps just "2011".
    if (ended.size() > 3 && ended.substr(0, 4) != t.year) t.year += "\u2013" + ended.substr(0, 4);
  }
  if (minutes > 0) t.runtime = fmt::format("{} min episodes", minutes);
  // The summary is passed through PlainText before it becomes the overview.
  t.overview = PlainText(summary);
  return t;
}

// The series answer: [{"show": {...}}, ...].
Result<std::vector<Title>> DecodeSeries(const OrderedJson& answer) {
  std::vector<Title> titles;
  if (answer.is_null()) return titles;
  if (!answer.is_array()) {
    return Fail(Errorf("series answer: want a list, got {}", answer.type_name()));
  }
  Reader r;
  for (const OrderedJson& entry : answer) {
    if (entry.is_null()) continue;
    if (!entry.is_object()) {
      r.Wrong("series answer", "objects", entry);
      break;
    }
    // An entry without a "show" object adds no title.
    if (const OrderedJson* show = r.Object(entry, "show")) titles.push_back(SeriesTitle(r, *show));
  }
  if (Status s = r.status(); !s) return Fail(s.error());
  return titles;
}

std::vector<Title> Merge(std::string_view q, const std::vector<Title>& films,
                         const std::vector<Title>& series) {
  // Matched against the trimmed name, so stray spaces in a service's name don't prevent a match.
  auto exact = [q](const Title& t) { return SameName(TrimText(t.name), q); };
  std::vector<Title> out;
  for (const std::vector<Title>* list : {&films, &series}) {
    for (const Title& t : *list) {
      if (exact(t)) out.push_back(t);
    }
  }
  // Newest first; equal years keep their order, an empty year goes last.
  std::stable_sort(out.begin(), out.end(),
                   [](const Title& a, const Title& b) { return a.year > b.year; });
  // Example: films [A exact 2010, B] and series [C exact 2015, D, E] give C, A, then B, D, E. The
  // exact matches go first, then the rest alternate film and series.
  for (size_t i = 0; i < films.size() || i < series.size(); i++) {
    if (i < films.size() && !exact(films[i])) out.push_back(films[i]);
    if (i < series.size() && !exact(series[i])) out.push_back(series[i]);
  }
  // The cap is applied after the exact matches are placed, so those are kept first.
  if (out.size() > kMaxTitles) out.resize(kMaxTitles);
  return out;
}

// The titles that `decode` reads from the answer at `address`; empty on any
// failure.
std::vector<Title> Fetch(const Client& client, const Context& ctx, const std::string& address,
                         Result<std::vector<Title>> (*decode)(const OrderedJson&)) {
  Result<OrderedJson> answer = client.GetJson(ctx, address);
  // The error is dropped, so a failing service adds no titles and does not fail the search.
  if (!answer) return {};
  Result<std::vector<Title>> titles = decode(*answer);
  if (!titles) return {};
  return std::move(*titles);
}

}  // namespace

// Public names of the decoders, for the fuzz targets.
Result<std::vector<Title>> ReadFilmAnswer(const OrderedJson& answer) { return DecodeFilms(answer); }

Result<std::vector<Title>> ReadSeriesAnswer(const OrderedJson& answer) {
  return DecodeSeries(answer);
}

OrderedJson Title::ToJson() const {
  OrderedJson j = OrderedJson::object();
  j["kind"] = kind;
  j["name"] = name;
  if (!year.empty()) j["year"] = year;
  if (!image.empty()) j["image"] = image;
  if (!rated.empty()) j["rated"] = rated;
  // A score of exactly zero is left out, the same as no score.
  if (score != 0) j["score"] = score;
  if (!genres.empty()) j["genres"] = genres;
  if (!runtime.empty()) j["runtime"] = runtime;
  if (!overview.empty()) j["overview"] = overview;
  if (!by.empty()) j["by"] = by;
  if (!status.empty()) j["status"] = status;
  return j;
}

OrderedJson ToJson(const std::vector<Title>& titles) {
  OrderedJson list = OrderedJson::array();
  for (const Title& t : titles) list.push_back(t.ToJson());
  return list;
}

Settings DefaultSettings() {
  Settings s;
  s.film_search = FromEnv("TX_LOOKUP_ITUNES", kFilmSearch);
  s.series_search = FromEnv("TX_LOOKUP_TVMAZE", kSeriesSearch);
  return s;
}

namespace {

netutil::HttpOptions HttpOptionsOf(const Settings& settings) {
  netutil::HttpOptions o;
  o.timeout = settings.timeout;
  o.max_body = settings.max_body;
  o.over_cap = netutil::OverCap::kCut;  // a cut answer fails to decode
  o.follow_redirects = true;
  o.proxy_from_env = true;
  o.user_agent = fmt::format("Tarnix/1 (+{})", TX_SITE);
  return o;
}

}  // namespace

// settings_ is declared before http_, so it is already set when http_ is built from it. The
// moved-from parameter is never read here.
Client::Client(Settings settings)
    : settings_(std::move(settings)), http_(HttpOptionsOf(settings_)) {}

Result<OrderedJson> Client::GetJson(const Context& ctx, const std::string& address) const {
  Result<netutil::HttpResponse> answer = http_.Get(ctx, address);
  if (!answer) return Fail(answer.error());
  // Any other status, redirects after following included, is a failure without reading the body.
  if (answer->head.code != 200) return Fail(Errorf("{} answered {}", address, answer->head.code));
  Result<OrderedJson> decoded = json::ParseOrdered(answer->body);
  // The parse error is wrapped with the address so the failing service can be told apart.
  if (!decoded) return Fail(Wrapf(decoded.error(), address));
  return decoded;
}

std::vector<Title> Client::Movies(const Context& ctx, std::string_view q,
                                  std::string_view country) const {
  // The query keys in sorted order.
  std::string address = fmt::format("{}?country={}&entity=movie&limit=15&media=movie&term={}",
                                    settings_.film_search, QueryEscape(country), QueryEscape(q));
  return Fetch(*this, ctx, address, DecodeFilms);
}

std::vector<Title> Client::Series(const Context& ctx, std::string_view q) const {
  std::string address = fmt::format("{}?q={}", settings_.series_search, QueryEscape(q));
  return Fetch(*this, ctx, address, DecodeSeries);
}

std::vector<Title> Client::Search(const Context& ctx, std::string_view q,
                                  std::string_view country) const {
  std::string query(TrimText(q));
  // A blank query returns before any request is made.
  if (query.empty()) return {};
  std::string where = country.empty() ? std::string("US") : std::string(country);
  std::vector<Title> films, series;
  {
    // Each task writes only its own list; both are joined before the merge.
    std::jthread film_task([&] { films = Movies(ctx, query, where); });
    std::jthread series_task([&] { series = Series(ctx, query); });
  }
  return Merge(query, films, series);
}

std::vector<Title> Search(const Context& ctx, std::string_view q, std::string_view country) {
  // Made once on first use, in a thread-safe way by the language's rules for local statics, and
  // never destroyed, so it stays usable for as long as the process runs.
  static const Client* client = new Client(DefaultSettings());
  return client->Search(ctx, q, country);
}

}  // namespace tx::lookup
