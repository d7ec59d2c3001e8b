// The web app's files, packed into the program at build time: the page,
// the page framework and the page's companion files, each with the content
// type it is served with.
//
// Thread safety: the table is constant and may be read from any thread.
#ifndef TX_WEB_PACKED_H_
#define TX_WEB_PACKED_H_

#include <span>
#include <string_view>

namespace tx::web {

// One packed file. `path` is relative to the web folder ("index.html",
// "vue.global.prod.js"), without a leading "/"; `type` is its
// Content-Type; `bytes` is its whole content.
struct File {
  std::string_view path;
  std::string_view type;
  std::string_view bytes;
};

// Every packed file, sorted by path. Paths are unique; there are no
// folder entries.
std::span<const File> Files();

}  // namespace tx::web

#endif  // TX_WEB_PACKED_H_
