// The table of the web app's packed files. It is empty until the web app is
// packed in; the build of the web folder replaces this table.
#include "api/web.h"

namespace tx::api {

const WebFiles& PackedWebFiles() {
  static const WebFiles files{std::span<const WebFile>()};
  return files;
}

}  // namespace tx::api
