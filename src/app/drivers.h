// The one place where the device drivers built into the program are
// registered with the hub core.
//
// Thread safety: start-up only, before any other thread exists.
#ifndef TX_APP_DRIVERS_H_
#define TX_APP_DRIVERS_H_

namespace tx::app {

// Registers every built-in driver, in the order the add-device list shows.
void RegisterDrivers();

}  // namespace tx::app

#endif  // TX_APP_DRIVERS_H_
