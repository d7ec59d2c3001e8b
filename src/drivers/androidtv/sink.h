// The Android TV's view of the hub: the drivers' shared sink seam.
//
// Thread safety: as core::Sink.
#ifndef TX_DRIVERS_ANDROIDTV_SINK_H_
#define TX_DRIVERS_ANDROIDTV_SINK_H_

#include "core/sink.h"

namespace tx::androidtv {

using core::HubSink;
using core::Sink;

}  // namespace tx::androidtv

#endif  // TX_DRIVERS_ANDROIDTV_SINK_H_
