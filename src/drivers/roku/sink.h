// The Roku's view of the hub.
#ifndef TX_DRIVERS_ROKU_SINK_H_
#define TX_DRIVERS_ROKU_SINK_H_

#include "core/sink.h"

namespace tx::roku {
using core::HubSink;
using core::Sink;
}  // namespace tx::roku

#endif  // TX_DRIVERS_ROKU_SINK_H_
