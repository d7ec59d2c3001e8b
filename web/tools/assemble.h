// Build-time helpers that turn the web folder's sources into packed files:
// assembling a page from the pieces it includes, choosing a file's content
// type, and writing the C++ source of the packed table.
//
// Thread safety: plain functions without shared state.
#ifndef TX_WEB_TOOLS_ASSEMBLE_H_
#define TX_WEB_TOOLS_ASSEMBLE_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tx::web {

// Reads the page at `path` and replaces every line whose trimmed text is
// "@include NAME" with the content of the file NAME, found beside the page
// (included files may include others, up to a small depth). Script and
// style pieces (".js", ".css") are refused when they contain text that
// would end or escape their element early ("</script", "<!--", "</style").
// Fails with the first unreadable or refused file.
Result<std::string> Assemble(const std::string& path);

// Replaces every "@@NAME@@" in an assembled page with the value of the
// build setting NAME written as a script string literal (JSON, with "<",
// ">" and "&" escaped, so that it can stand inside a <script> element).
// Fails for a name that `settings` lacks.
Result<std::string> FillSettings(std::string_view page,
                                 const std::map<std::string, std::string>& settings);

// The Content-Type a packed file is served with, from its name's extension;
// "" for an extension the web folder does not use.
std::string_view TypeOf(std::string_view path);

struct PackedFile {
  std::string path;  // as served, without a leading "/"
  std::string bytes;
};

// The C++ source defining tx::web::Files() over `files`, sorted by path.
// Fails for an empty or repeated path, a path with "..", "//" or a leading
// "/", and a path whose type TypeOf does not know.
Result<std::string> GenerateTable(std::vector<PackedFile> files);

}  // namespace tx::web

#endif  // TX_WEB_TOOLS_ASSEMBLE_H_
