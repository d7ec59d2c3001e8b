// The web app's files, packed into the program when it is built, and their
// serving at every GET path that no API route takes.
//
// Thread safety: the table is constant; serving reads only.
#ifndef TX_API_WEB_H_
#define TX_API_WEB_H_

#include <span>
#include <string_view>

#include "api/http.h"

namespace tx::api {

// One packed file: its path below the web folder ("index.html",
// "js/app.js"), its content type and its bytes.
struct WebFile {
  std::string_view path;
  std::string_view type;
  std::string_view bytes;
};

// A tree of packed files.
class WebFiles {
 public:
  explicit WebFiles(std::span<const WebFile> files) : files_(files) {}
  // The file at `path` (no leading "/"), or null.
  const WebFile* Find(std::string_view path) const;

  // Answers a GET or HEAD for the decoded URL path as a static file server
  // does: "/" gives "index.html", a path ending in "/index.html" is
  // redirected to its folder, a missing file is a plain 404. Every answer
  // carries "Cache-Control: no-cache".
  void Serve(const Request& req, Response& res) const;

 private:
  std::span<const WebFile> files_;
};

// The files packed into this program (web_files.cc).
const WebFiles& PackedWebFiles();

// The content type for a file name by its extension: ".js" is
// "text/javascript; charset=utf-8", unknown ones "application/octet-stream".
std::string_view ContentTypeFor(std::string_view name);

}  // namespace tx::api

#endif  // TX_API_WEB_H_
