#include "shell/download_names.hpp"

namespace pelmoran::shell {
namespace {

// The longest prefix of `text` of at most `bytes` bytes that ends on a character boundary.
std::string_view cut_utf8(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

bool names_nothing(std::string_view name) { return name.empty() || name == "." || name == ".."; }

}  // namespace

std::string proposed_download_name(std::string_view suggested, std::size_t name_max) {
  std::string_view name = suggested.substr(suggested.find_last_of('/') + 1);
  if (names_nothing(name)) name = kFallbackDownloadName;
  if (name.size() <= name_max) return std::string(name);

  // An extension is kept when it leaves the stem at least half of the room; a leading dot
  // starts a hidden name, not an extension.
  const std::size_t dot = name.find_last_of('.');
  std::string out;
  if (dot != std::string_view::npos && dot > 0 && name.size() - dot <= name_max / 2) {
    const std::string_view extension = name.substr(dot);
    out = cut_utf8(name.substr(0, dot), name_max - extension.size());
    if (!out.empty()) out += extension;
  }
  if (out.empty()) out = cut_utf8(name, name_max);
  if (names_nothing(out)) out = std::string(cut_utf8(kFallbackDownloadName, name_max));
  return out;
}

}  // namespace pelmoran::shell
