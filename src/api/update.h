// The update routes: GET /api/v1/update (is a newer release out, and how
// this copy gets it), POST /api/v1/update (download the Windows program and
// hand it to the server's self_update) and POST /api/v1/update/apk
// (download the phone app's package into the data folder). Also the version
// comparison and the update site's address.
//
// The release record is read from the update site at most once an hour
// (failures are kept as long); every request goes over verified https.
// A downloaded program is handed over only when its SHA-256 matches the
// record's "sha256".
//
// Thread safety: the handlers may run on any number of request threads at
// once. One lock guards the release cache and is held for a whole check,
// so at most one check fetches at a time; the downloads run outside it.
#ifndef TX_API_UPDATE_H_
#define TX_API_UPDATE_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "api/server.h"
#include "base/clock.h"

namespace tx::api {

// Timings and limits of the update routes; tests replace them.
struct UpdateOptions {
  Clock* clock = &Clock::Real();
  Duration check_timeout = 60s;       // a release check or a program download, whole
  Duration package_timeout = 180s;    // the phone app's package, whole
  Duration hand_over_delay = 300ms;   // between the answer and self_update
  Duration cache_for = 1h;            // a check's result, failed or not
  size_t download_limit = 209715200;  // 200 MiB: a longer download is refused
  size_t min_program = 1048576;       // a program file has at least 1 MiB
  size_t min_package = 102400;        // a package has at least 100 KiB
  size_t record_limit = 65536;        // bytes of the release record read
};

// Fills the server's get_update, post_update and fetch_apk slots. The
// server's fields must be set; `server` must outlive the handlers.
void InstallUpdateHandlers(Server& server, UpdateOptions options = {});

// The update site, a base address ending in "/": `env` (the value of
// "TX_UPDATE_SITE") unchanged when it begins with "https://"; else the
// first https entry of `origins` without trailing "/" and with "/app/"
// added; else "".
std::string Site(std::string_view env, const std::vector<std::string>& origins);

// True when version `a` is newer than `b`: one leading "v" dropped, then
// dotted parts compared as whole numbers (a part that is no number and a
// missing part count as 0). 1.9 is not newer than 1.9.0.
bool newer(std::string_view a, std::string_view b);

// newer(a, b), except that a "dev" version is never newer.
bool Newer(std::string_view a, std::string_view b);

}  // namespace tx::api

#endif  // TX_API_UPDATE_H_
