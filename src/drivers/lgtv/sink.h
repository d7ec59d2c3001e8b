// The TV's view of the hub.
#ifndef TX_DRIVERS_LGTV_SINK_H_
#define TX_DRIVERS_LGTV_SINK_H_

#include "core/sink.h"

namespace tx::lgtv {
using core::HubSink;
using core::Sink;
}  // namespace tx::lgtv

#endif  // TX_DRIVERS_LGTV_SINK_H_
