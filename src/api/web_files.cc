// The table of the web app's packed files, as the build of the web folder
// packed them into the program.
#include <vector>

#include "api/web.h"
#include "web/packed.h"

namespace tx::api {

const WebFiles& PackedWebFiles() {
  static const std::vector<WebFile>* table = [] {
    auto* t = new std::vector<WebFile>();
    for (const web::File& f : web::Files()) t->push_back(WebFile{f.path, f.type, f.bytes});
    return t;
  }();
  static const WebFiles* files = new WebFiles(std::span<const WebFile>(*table));
  return *files;
}

}  // namespace tx::api
