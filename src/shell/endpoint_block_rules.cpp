#include "shell/endpoint_block_rules.hpp"

#include <unicode/uchar.h>
#include <unicode/uversion.h>
#include <webkit2/webkit2.h>

#include <string>

#include "codec/codec.hpp"
#include "crypto/primitives.hpp"
#include "quick/block_rule.hpp"
#include "quick/endpoint.hpp"

namespace pelmoran::tray {
namespace {

// What the rules are made of, which names the compiled list: the build (the folder and the code
// that writes the rules) and ICU's case mappings, named by its version. Making the rules reads
// the mappings of every code point, some 0.6 MiB of ICU resident, which a start that finds the
// list it compiled before needs nothing of.
std::string rules_source() {
  UVersionInfo icu{};
  UVersionInfo unicode{};
  u_getVersion(icu);
  u_getUnicodeVersion(unicode);
  char icu_text[U_MAX_VERSION_STRING_LENGTH] = {};
  char unicode_text[U_MAX_VERSION_STRING_LENGTH] = {};
  u_versionToString(icu, icu_text);
  u_versionToString(unicode, unicode_text);
  return std::string("build ") + PELMORAN_RULES_BUILD + "\nicu " + icu_text + "\nunicode " +
         unicode_text + "\nfolder " + std::string(quick::kEndpointFolder);
}

// The engine that compiles and runs the block, as the process runs it: a list compiled by
// another one is compiled again.
std::string engine_version() {
  return std::to_string(webkit_get_major_version()) + "." +
         std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

std::string digest_of(std::string_view bytes) {
  return codec::hex_encode(crypto::sha256({crypto::as_bytes(bytes)}));
}

constexpr std::string_view kMadeFromHead = "made-from ";

}  // namespace

std::string endpoint_block_id() { return quick::block_filter_id(rules_source(), engine_version()); }

bool is_endpoint_block_id(std::string_view id) {
  if (!id.starts_with(quick::kBlockFilterPrefix)) return false;
  id.remove_prefix(quick::kBlockFilterPrefix.size());
  return id.size() == endpoint_block_id().size() - quick::kBlockFilterPrefix.size() &&
         id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::optional<std::string> endpoint_block_rules() {
  const auto patterns = quick::folder_block_patterns(quick::kEndpointFolder);
  if (patterns.empty()) return std::nullopt;
  // No resource type is named, so every rule holds for every load: documents, frames, images,
  // scripts, fetches, workers, redirects and the rest.
  std::string rules = "[";
  for (const auto& pattern : patterns) {
    if (rules.size() > 1) rules += ',';
    rules += R"({"trigger":{"url-filter":")";
    for (const char c : pattern) {
      if (c == '\\' || c == '"') rules += '\\';
      rules += c;
    }
    rules += R"("},"action":{"type":"block"}})";
  }
  return rules + "]";
}

std::string stored_list_file(std::string_view id) { return "ContentRuleList-" + std::string(id); }

// Not of the engine's naming ("ContentRuleList-"), which would take it for a list of its own.
std::string made_from_file(std::string_view id) { return std::string(id) + ".made-from"; }

std::string made_from_text(std::string_view id, std::string_view rules, std::string_view list) {
  return std::string(kMadeFromHead) + std::string(id) + "\nrules " + digest_of(rules) + "\nlist " +
         digest_of(list) + "\n";
}

bool made_from_matches(std::string_view text, std::string_view id, std::string_view rules,
                       std::string_view list) {
  return text == made_from_text(id, rules, list);
}

}  // namespace pelmoran::tray
