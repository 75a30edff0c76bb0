/*
 * Looks up query parameters by splitting the raw text before unescaping it, so an encoded
 * separator stays data, and escapes redirect targets.
 */
#include "http/url.h"

#include "util/escape.h"

namespace kilnyard::http {

std::optional<std::string> QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Without the npos case, amp + 1 would wrap to 0 and the last pair would repeat forever.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view raw_key = pair.substr(0, eq);
    // Split at the first "=": "a=b=c" gives "b=c", while "a" and "a=" both give an empty value.
    std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (QueryUnescape(raw_key) == key) return QueryUnescape(raw_value);
  }
  return std::nullopt;
}

std::string SafeLocation(std::string_view location) {
  std::string out;
  out.reserve(location.size());
  AppendPercentEncoded(out, location, PercentPlain::VisibleAscii);
  // "//a/b" becomes "/%2Fa/b"; later slashes stay.
  if (out.starts_with("//")) out.replace(0, 2, "/%2F");
  return out;
}

}  // namespace kilnyard::http
