// Kodi's view of the hub.
#ifndef TX_DRIVERS_KODI_SINK_H_
#define TX_DRIVERS_KODI_SINK_H_

#include "core/sink.h"

namespace tx::kodi {
using core::HubSink;
using core::Sink;
}  // namespace tx::kodi

#endif  // TX_DRIVERS_KODI_SINK_H_
