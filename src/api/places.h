// The API routes around the devices rather than on them: the network view
// and its places, the stored activities and running one, the sleep timer,
// the hub's own settings and the film and series look-up.
//
// Thread safety: the handlers run on the request's thread, any number at
// once. The only state they keep is the group of network-search tasks,
// which locks itself; no lock is held while the hub or the store is called.
#ifndef TX_API_PLACES_H_
#define TX_API_PLACES_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/server.h"
#include "base/context.h"
#include "lookup/lookup.h"
#include "netutil/addr.h"

namespace tx::api {

// Looks up titles for the text `q` in the country `country`; never fails.
using TitleSearch = std::function<std::vector<lookup::Title>(const Context& ctx, std::string_view q,
                                                             std::string_view country)>;

struct HubHandlerOptions {
  // The computer's interfaces, for the addresses the settings list.
  netutil::HostFacts facts = netutil::SystemFacts();
  // The title look-up; lookup::Search when empty.
  TitleSearch search;
};

// Fills the place, network, activity, timer, settings and look-up slots of
// server.handlers. The handlers use the server's hub, store and site
// origins as they are when a request comes. A network search started by a
// request runs on a task that ends, at the latest, when the server's
// handlers are destroyed, which must happen before the hub goes.
void InstallHubHandlers(Server& server, HubHandlerOptions options = {});

// The allowed-origins text of the settings as the list to store: split at
// every newline, comma and space, "https://" put in front of a piece without
// "://", each piece in the normal form of an origin; pieces without one are
// dropped, repeats are kept.
std::vector<std::string> ParseAllowedOrigins(std::string_view text);

}  // namespace tx::api

#endif  // TX_API_PLACES_H_
