#include "app/drivers.h"

#include "core/model.h"
#include "drivers/androidtv/driver.h"
#include "drivers/googletv/driver.h"
#include "drivers/kodi/driver.h"
#include "drivers/lgtv/driver.h"
#include "drivers/onkyo/driver.h"
#include "drivers/roku/driver.h"
#include "drivers/samsungtv/driver.h"
#include "drivers/shelly/driver.h"
#include "drivers/sonos/driver.h"
#include "drivers/wiz/driver.h"

namespace tx::app {

void RegisterDrivers() {
  // The drivers, in registry order.
  core::Register(androidtv::NewDriver());
  core::Register(googletv::NewDriver());
  core::Register(kodi::NewDriver());
  core::Register(lgtv::NewDriver());
  core::Register(onkyo::NewDriver());
  core::Register(roku::NewDriver());
  core::Register(samsungtv::NewDriver());
  core::Register(shelly::NewDriver());
  core::Register(sonos::NewDriver());
  core::Register(wiz::NewDriver());
}

}  // namespace tx::app
