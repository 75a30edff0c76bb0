// Content types by file extension: built-in table overlaid by /etc/mime.types.
#include "http/mime_types.h"

#include <fstream>
#include <iterator>
#include <utility>

namespace kilnyard {

namespace {

constexpr const char* k_systemFile = "/etc/mime.types";
constexpr std::string_view k_utf8 = "; charset=utf-8";

// These win over the system file so that text types carry a charset.
constexpr std::pair<std::string_view, std::string_view> k_builtin[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".txt", "text/plain; charset=utf-8"},
    {".xml", "text/xml; charset=utf-8"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".svg", "image/svg+xml"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".avif", "image/avif"},
    {".pdf", "application/pdf"},
    {".wasm", "application/wasm"},
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Next whitespace-separated word of `line`, consumed from it; empty at the end.
std::string_view nextWord(std::string_view& line) {
  std::size_t begin = 0;
  while (begin < line.size() && isSpace(line[begin])) ++begin;
  std::size_t end = begin;
  while (end < line.size() && !isSpace(line[end])) ++end;
  std::string_view word = line.substr(begin, end - begin);
  line.remove_prefix(end);
  return word;
}

std::string readSystemFile() {
  std::ifstream in(k_systemFile, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

MimeTable MakeMimeTable(std::string_view mime_types_text) {
  MimeTable table;
  for (const auto& [ext, type] : k_builtin) table.emplace(ext, type);

  while (!mime_types_text.empty()) {
    std::size_t eol = mime_types_text.find('\n');
    std::string_view line = mime_types_text.substr(0, eol);
    mime_types_text.remove_prefix(eol == std::string_view::npos ? mime_types_text.size() : eol + 1);
    if (std::size_t hash = line.find('#'); hash != std::string_view::npos) {
      line = line.substr(0, hash);
    }
    std::string type = lower(nextWord(line));
    if (type.empty() || type.find('/') == std::string::npos) continue;
    if (type.starts_with("text/")) type += k_utf8;
    for (std::string_view ext = nextWord(line); !ext.empty(); ext = nextWord(line)) {
      // The first line naming an extension wins, as with the built-in entries.
      std::string key = lower(ext);
      key.insert(key.begin(), '.');
      table.try_emplace(std::move(key), type);
    }
  }
  return table;
}

std::optional<std::string> TypeByExtension(std::string_view ext) {
  if (ext.size() < 2 || ext[0] != '.') return std::nullopt;
  // Read on first use only; the static is initialised once even under concurrent calls.
  static const MimeTable table = MakeMimeTable(readSystemFile());
  auto it = table.find(lower(ext));
  if (it == table.end()) return std::nullopt;
  return it->second;
}

}  // namespace kilnyard
