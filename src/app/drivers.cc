#include "app/drivers.h"

#include "core/model.h"

namespace tx::app {

void RegisterDrivers() {
  // The drivers, in registry order, each as
  //   core::Register(std::make_shared<...>());
  // No driver is built into the program yet.
}

}  // namespace tx::app
