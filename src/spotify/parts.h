// The music client's pure pieces: encodings, input checks, the reading of
// the service's answers into items, and the sentences for its refusals.
// Internal to src/spotify (and its tests).
//
// Thread safety: pure functions.
#ifndef TX_SPOTIFY_PARTS_H_
#define TX_SPOTIFY_PARTS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "spotify/spotify.h"

namespace tx::spotify {

// "k1=v1&k2=v2" with the keys in sorted order, keys and values escaped as a
// URL query (a blank as "+"); for queries and form bodies alike.
std::string EncodeForm(const std::map<std::string, std::string>& values);

// Exactly 32 hexadecimal digits, either case.
bool ValidClientID(std::string_view id);
// "spotify:" + track, album, playlist, artist, episode or show + ":" + 10 to
// 40 letters and digits.
bool ValidItemURI(std::string_view uri);
// An https address (any host), or http on the host 127.0.0.1 (any port).
bool RedirectAllowed(std::string_view redirect);

// The S256 challenge of a PKCE verifier: base64url without padding of its
// SHA-256 digest.
std::string Challenge(std::string_view verifier);
// n bytes from the secure random source, base64url without padding.
Result<std::string> RandomString(size_t n);

// The sentence for a refused Web API call.
std::string Friendly(int status, std::string_view reason, std::string_view message,
                     std::string_view dashboard);

// The body of a play request, none to resume; fails with "unknown Spotify
// item" for a URI or context that is not an item.
Result<std::optional<OrderedJson>> PlayBody(std::string_view uri, std::string_view context);

// The position of a "seek:N" action, N a whole number of 0 or more.
std::optional<int64_t> SeekPosition(std::string_view action);

// ---- Reading answers. A member that is absent or null reads as empty; a
// member of another type than expected throws nlohmann's type_error, which
// Decode turns into an error.

// The url of the narrowest image at least 120 wide, else of the first.
std::string PickImage(const OrderedJson& images);
// A song object as a "track" item.
Item SongItem(const OrderedJson& song);
// The items of a search answer: 2 artists, the songs, 4 albums, 4
// playlists; null entries are skipped and do not count.
std::vector<Item> SearchItems(const OrderedJson& answer);
// The user's playlists.
std::vector<Item> PlaylistItems(const OrderedJson& answer);
// Recently played songs, each URI once (its first time).
std::vector<Item> RecentItems(const OrderedJson& answer);
// An album's songs, each with the album's picture.
std::vector<Item> AlbumItems(const OrderedJson& album);
// A playlist's songs (entries under "item", else "track"); episodes and gaps
// are left out.
std::vector<Item> PlaylistTracks(const OrderedJson& answer);
NowPlaying ReadNow(const OrderedJson& answer);
std::vector<Device> ReadDevices(const OrderedJson& answer);

// The text for an answer the hub cannot read: its words for the user, and
// the library's own text only in the log.
inline constexpr char kOddAnswer[] = "Spotify's answer had an unexpected form";

// Thrown by the readers for a number the hub cannot take (a fraction, one
// past 64 bits, a text): its message says which and what came.
struct BadNumber : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Runs `read` and turns a number it cannot take into "Spotify's answer:
// <what>", and any other type error of the answer into kOddAnswer.
template <typename F>
auto Decode(F read) -> Result<decltype(read())> {
  try {
    return read();
  } catch (const BadNumber& e) {
    return Fail(Errorf("Spotify's answer: {}", e.what()));
  } catch (const nlohmann::json::exception& e) {
    Logf("spotify: {}: {}", kOddAnswer, e.what());
    return Fail(Error(kOddAnswer));
  }
}

// obj[key] (obj may be null), or a null value when absent.
const OrderedJson& Member(const OrderedJson& obj, const char* key);
// obj[key] as a text; absent or null gives "".
std::string Text(const OrderedJson& obj, const char* key);
// obj[key] as a whole number of 64 bits; absent or null gives 0, any other
// value (a fraction, a number out of range, another type) throws.
int64_t Int(const OrderedJson& obj, const char* key);
bool Bool(const OrderedJson& obj, const char* key);
// The entries of the list obj[key]; absent or null gives none.
const OrderedJson& List(const OrderedJson& obj, const char* key);

}  // namespace tx::spotify

#endif  // TX_SPOTIFY_PARTS_H_
