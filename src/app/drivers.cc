#include "app/drivers.h"

#include "core/caps.h"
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
  // The drivers, in registry order, each with the family its stored devices
  // show until they are attached ("other" where a driver's devices are of
  // several families).
  core::Register(androidtv::NewDriver(), core::kKindTV);
  core::Register(googletv::NewDriver(), core::kKindTV);
  core::Register(kodi::NewDriver(), core::kKindPlayer);
  core::Register(lgtv::NewDriver(), core::kKindTV);
  core::Register(onkyo::NewDriver(), core::kKindReceiver);
  core::Register(roku::NewDriver(), core::kKindPlayer);
  core::Register(samsungtv::NewDriver(), core::kKindTV);
  core::Register(shelly::NewDriver(), core::kKindOther);
  core::Register(sonos::NewDriver(), core::kKindSpeaker);
  core::Register(wiz::NewDriver(), core::kKindOther);
}

}  // namespace tx::app
