/*
 * Answers a badge request with a small SVG drawn from a branch's newest build. HandleBadge takes
 * the branch name from the path, lookOf turns the build it finds into a word and a colour, and
 * BadgeSvg measures both texts with textWidth before appending the markup piece by piece to one
 * string. No state is kept here between requests.
 */
#include "web/badge.h"

#include "util/escape.h"

namespace kilnyard {
namespace {

namespace beast_http = boost::beast::http;

// Rough advance, in pixels, of `text` in an 11px sans-serif face: enough to
// size the two halves so that no text overflows them.
int textWidth(std::string_view text) {
  // Summed in tenths of a pixel, so that fractional advances need no floating point.
  int tenths = 0;
  for (char c : text) {
    switch (c) {
      case 'i':
      case 'j':
      case 'l':
        tenths += 32;
        break;
      case 'f':
      case 'r':
      case 't':
        tenths += 45;
        break;
      case 'm':
      case 'w':
        tenths += 100;
        break;
      default:
        // The loop sees bytes, not characters: a two-byte UTF-8 letter counts 136 tenths, which
        // errs on the wide side.
        tenths += (c >= 'A' && c <= 'Z') ? 78 : 68;
    }
  }
  // Rounds up to whole pixels: "build" sums to 268 tenths and gives 27. Empty text gives 0.
  return (tenths + 9) / 10;
}

void appendInt(std::string& out, int value) { out.append(std::to_string(value)); }

struct Look {
  // Both are views and own nothing; lookOf fills them from string literals, so a Look outlives the
  // build it was made from.
  std::string_view message;
  std::string_view color;
};

Look lookOf(const Build* newest) {
  // Null stands for a branch without builds.
  if (!newest) return {"unknown", "#9f9f9f"};
  switch (StatusOf(*newest)) {
    case BuildStatus::Success:
      return {"passing", "#44cc11"};
    case BuildStatus::Failure:
      return {"failing", "#e05d44"};
    case BuildStatus::Queued:
    case BuildStatus::Running:
      break;
  }
  return {"running", "#007ec6"};
}

}  // namespace

std::string BadgeSvg(std::string_view label, std::string_view message, std::string_view color,
                     std::string_view title) {
  // Shared by both sides of a text: centred in its half, it has about 6 pixels on each.
  constexpr int k_padding = 12;
  const int left = textWidth(label) + k_padding;
  const int right = textWidth(message) + k_padding;
  const int width = left + right;
  std::string out;
  out.reserve(1024);
  out.append("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"");
  appendInt(out, width);
  out.append("\" height=\"20\" role=\"img\" aria-label=\"");
  AppendHtmlEscaped(out, title);
  out.append("\">\n<title>");
  AppendHtmlEscaped(out, title);
  out.append(
      "</title>\n"
      "<linearGradient id=\"shine\" x2=\"0\" y2=\"100%\">"
      "<stop offset=\"0\" stop-color=\"#fff\" stop-opacity=\".12\"/>"
      "<stop offset=\"1\" stop-opacity=\".12\"/></linearGradient>\n"
      "<clipPath id=\"round\"><rect width=\"");
  appendInt(out, width);
  out.append(
      "\" height=\"20\" rx=\"3\"/></clipPath>\n<g clip-path=\"url(#round)\">\n<rect width=\"");
  appendInt(out, left);
  out.append("\" height=\"20\" fill=\"#555\"/>\n<rect x=\"");
  appendInt(out, left);
  out.append("\" width=\"");
  appendInt(out, right);
  out.append("\" height=\"20\" fill=\"");
  AppendHtmlEscaped(out, color);
  out.append("\"/>\n<rect width=\"");
  appendInt(out, width);
  out.append(
      "\" height=\"20\" fill=\"url(#shine)\"/>\n</g>\n"
      "<g fill=\"#fff\" text-anchor=\"middle\" "
      "font-family=\"Verdana,DejaVu Sans,Geneva,sans-serif\" font-size=\"11\">\n");
  // `s` is escaped but `paint` goes into the tag as it is, so it must be empty or ready-made
  // attributes with a leading space.
  auto text = [&out](int center, int y, std::string_view paint, std::string_view s) {
    out.append("<text x=\"");
    appendInt(out, center);
    out.append("\" y=\"");
    appendInt(out, y);
    out.append("\"");
    out.append(paint);
    out.append(">");
    AppendHtmlEscaped(out, s);
    out.append("</text>\n");
  };
  // Each text twice: a faint copy one pixel lower reads as a shadow.
  constexpr std::string_view k_shadow = " fill=\"#010101\" fill-opacity=\".3\"";
  // With "build" and "passing" the halves are 39 and 56 wide, so the texts centre on 19 and 39 +
  // 28 = 67.
  text(left / 2, 15, k_shadow, label);
  text(left / 2, 14, "", label);
  text(left + right / 2, 15, k_shadow, message);
  text(left + right / 2, 14, "", message);
  out.append("</g>\n</svg>\n");
  return out;
}

http::Reply HandleBadge(Service& service, const http::Request& req) {
  constexpr std::string_view k_suffix = ".svg";
  if (!std::string_view(req.path_value).ends_with(k_suffix)) {
    return http::TextError(beast_http::status::not_found, "404 page not found");
  }
  // The suffix check above keeps this subtraction from wrapping around. Only one suffix goes:
  // "x.svg.svg" asks for branch "x.svg".
  const std::string branch = req.path_value.substr(0, req.path_value.size() - k_suffix.size());
  auto newest = service.log.Latest(branch);
  const Look look = lookOf(newest ? newest->get() : nullptr);

  http::StringResponse res{beast_http::status::ok, 11};
  res.set(beast_http::field::content_type, "image/svg+xml");
  // Forges proxy README images and would otherwise keep a stale badge.
  res.set(beast_http::field::cache_control, "no-cache");
  // The branch stays out of the image: its bytes need not be valid UTF-8,
  // which XML requires.
  res.body() = BadgeSvg("build", look.message, look.color, "build: " + std::string(look.message));
  return res;
}

}  // namespace kilnyard
