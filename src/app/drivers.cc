#include "app/drivers.h"

#include "core/model.h"
#include "drivers/onkyo/driver.h"

namespace tx::app {

void RegisterDrivers() {
  // The drivers, in registry order. Kinds not built yet keep their place
  // in this list as comments: androidtv, googletv, kodi, lgtv.
  core::Register(onkyo::NewDriver());
  // Still to come: roku, samsungtv, shelly, sonos, wiz.
}

}  // namespace tx::app
