#include "cdp/dom_clean.h"

namespace norva::cdp {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

}  // namespace

std::string replace_tag_blocks(std::string_view html, std::string_view open, std::string_view close,
                               std::optional<std::string_view> replacement) {
  std::string out;
  out.reserve(html.size());
  std::string_view rest = html;
  while (true) {
    const std::size_t start = rest.find(open);
    if (start == std::string_view::npos) {
      out += rest;
      return out;
    }
    out += rest.substr(0, start);
    const std::string_view block = rest.substr(start);
    const std::size_t end = block.find(close);
    if (end == std::string_view::npos) {
      out += block;
      return out;
    }
    if (replacement && *replacement == kEllipsis) {
      const std::size_t tag_end = block.find('>');
      if (tag_end != std::string_view::npos && tag_end < end + close.size()) {
        out += block.substr(0, tag_end + 1);
        out += kEllipsis;
        out += close;
      }
    } else if (replacement) {
      out += *replacement;
    }
    rest = block.substr(end + close.size());
  }
}

std::string clean_dom_html(std::string_view html) {
  std::string text = replace_tag_blocks(html, "<head", "</head>", "<head/>");
  text = replace_tag_blocks(text, "<script", "</script>", std::nullopt);
  text = replace_tag_blocks(text, "<style", "</style>", std::nullopt);
  text = replace_tag_blocks(text, "<noscript", "</noscript>", std::nullopt);
  return replace_tag_blocks(text, "<svg", "</svg>", kEllipsis);
}

}  // namespace norva::cdp
