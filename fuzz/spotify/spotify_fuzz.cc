// Fuzz target: the music service's answers, read by each reader the music
// routes use (playback state, devices, searches, playlists, albums), each
// through Decode as the client calls them (a member of the wrong type
// throws, and Decode makes that an error).
#include <cstddef>
#include <cstdint>

#include "base/json.h"
#include "fuzz/common/fuzz.h"
#include "spotify/parts.h"
#include "spotify/spotify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tx::Result<tx::OrderedJson> answer = tx::json::ParseOrdered(tx::fuzz::Text(data, size));
  if (!answer) return 0;
  namespace sp = tx::spotify;
  const tx::OrderedJson& a = *answer;
  (void)sp::Decode([&] { return sp::ReadNow(a); });
  (void)sp::Decode([&] { return sp::ReadDevices(a); });
  (void)sp::Decode([&] { return sp::ItemsJson(sp::SearchItems(a)); });
  (void)sp::Decode([&] { return sp::PlaylistItems(a); });
  (void)sp::Decode([&] { return sp::RecentItems(a); });
  (void)sp::Decode([&] { return sp::AlbumItems(a); });
  (void)sp::Decode([&] { return sp::PlaylistTracks(a); });
  (void)sp::Decode([&] { return sp::SongItem(a); });
  return 0;
}
