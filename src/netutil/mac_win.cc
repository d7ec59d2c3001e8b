// The Windows sources of the MAC look-up: no neighbour list file (a
// C:\proc\net\arp that any account can create would feed it made-up MACs),
// and Windows' own tools for the tables.
//
// Thread safety: as mac.h says.
#include "netutil/mac.h"

namespace tx::netutil {

const MACSources& SystemMACSources() {
  static const MACSources s = DefaultMACSources(/*windows=*/true);
  return s;
}

}  // namespace tx::netutil
