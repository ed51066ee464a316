/*
 * Finds a content type from the text after a name's last dot, in one table that lookups and edits
 * share under its mutex. Whichever public function is called first builds it: the built-in pairs
 * go in, then the system file's entries replace or extend them. Later edits change that same
 * table, so they outrank both sources until the process ends.
 */
#include "core/mime.h"

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "core/text.h"

namespace core::mime {
namespace {

const char* const SYSTEM_TABLES[] = {"/etc/mime.types"};

struct Table {
  std::mutex mu;
  std::map<std::string, std::string> types;
};

// Lines of "type ext ext ..."; '#' starts a comment. Later entries win, as later files do.
void load_system_table(const std::string& path, std::map<std::string, std::string>& out) {
  // A file that cannot be opened yields no lines, so the built-in entries simply stand.
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string type, ext;
    if (!(words >> type)) continue;
    while (words >> ext) out["." + ext] = type;
  }
}

// The static's initialiser runs once even when threads race here, so filling needs no lock;
// callers lock the mutex before touching the types.
Table& table() {
  static Table* t = [] {
    auto* t = new Table;
    t->types = {
        {".html", "text/html"},       {".htm", "text/html"},        {".js", "text/javascript"},
        {".mjs", "text/javascript"},  {".css", "text/css"},         {".json", "application/json"},
        {".map", "application/json"}, {".svg", "image/svg+xml"},    {".png", "image/png"},
        {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},      {".gif", "image/gif"},
        {".webp", "image/webp"},      {".ico", "image/vnd.microsoft.icon"},
        {".woff", "font/woff"},       {".woff2", "font/woff2"},     {".ttf", "font/ttf"},
        {".otf", "font/otf"},         {".wasm", "application/wasm"}, {".txt", "text/plain"},
        {".xml", "text/xml"},         {".mp4", "video/mp4"},        {".webm", "video/webm"},
    };
    for (const char* path : SYSTEM_TABLES) load_system_table(path, t->types);
    return t;
  }();
  return *t;
}

}  // namespace

std::optional<std::string> guess_type(std::string_view file_name) {
  auto slash = file_name.rfind('/');
  // Directories are cut off first, so "a.b/readme" has no extension, while "x/y.tar.gz" looks up
  // ".gz".
  std::string_view base = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string ext(base.substr(dot));
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  // Exact spelling first, then lower case, as a case-preserving table is consulted.
  if (auto it = t.types.find(ext); it != t.types.end()) return it->second;
  if (auto it = t.types.find(text::ascii_lower(ext)); it != t.types.end()) return it->second;
  return std::nullopt;
}

void add_type(const std::string& type, const std::string& extension) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  // The key is kept as spelled: ".JS" answers "a.JS" but not "a.js", since a lookup lowers only
  // the file's side.
  t.types[extension] = type;
}

void remove_type(const std::string& extension) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  t.types.erase(extension);
}

}  // namespace core::mime
