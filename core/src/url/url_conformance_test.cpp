// Runs the URL Standard's shared test data (web-platform-tests urltestdata.json) through the
// parser and compares every component the data gives.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "json/reader.hpp"
#include "url/url.hpp"

namespace pelmoran::url {
namespace {

// The data is JSON written from UTF-16 strings and holds lone surrogates, which no UTF-8 text can
// carry. A UTF-16 string reaches the parser as a scalar value string, where each lone surrogate
// has become U+FFFD; do the same to the escapes before reading.
std::string replace_lone_surrogates(const std::string& text) {
  static const std::regex kEscape(
      R"(\\u[dD][89abAB][0-9a-fA-F]{2}\\u[dD][c-fC-F][0-9a-fA-F]{2}|\\u[dD][89a-fA-F][0-9a-fA-F]{2})");
  std::string out;
  std::size_t last = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kEscape);
       it != std::sregex_iterator(); ++it) {
    out.append(text, last, static_cast<std::size_t>(it->position()) - last);
    out += it->length() == 12 ? it->str() : std::string("\\uFFFD");
    last = static_cast<std::size_t>(it->position() + it->length());
  }
  out.append(text, last);
  return out;
}

json::Json load_cases() {
  std::ifstream file(PELMORAN_URLTESTDATA);
  std::stringstream text;
  text << file.rdbuf();
  auto cases = json::read(replace_lone_surrogates(text.str()));
  if (!cases) return json::Json::array();
  return *cases;
}

std::string search_form(const std::optional<std::string>& part, char lead) {
  return part && !part->empty() ? lead + *part : std::string();
}

TEST(UrlConformance, SharedTestData) {
  const json::Json cases = load_cases();
  ASSERT_TRUE(cases.is_array());
  ASSERT_GT(cases.size(), 500u) << "test data missing or unreadable: " << PELMORAN_URLTESTDATA;
  int run = 0;
  int passed = 0;
  for (const auto& c : cases) {
    if (!c.is_object()) continue;  // comments
    const std::string input = c["input"].get<std::string>();
    std::optional<Url> base;
    if (c.contains("base") && c["base"].is_string()) {
      auto parsed = parse(c["base"].get<std::string>());
      ASSERT_TRUE(parsed.has_value()) << "base of " << input;
      base = std::move(*parsed);
    }
    ++run;
    SCOPED_TRACE("input <" + input + "> base <" + (base ? base->href() : "") + ">");
    const auto url = parse(input, base ? &*base : nullptr);
    const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    const int failures_before = result->total_part_count();
    if (c.value("failure", false)) {
      EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
    } else if (!url.has_value()) {
      ADD_FAILURE() << "failed: " << to_string(url.error());
    } else {
      const auto expect = [&](const char* key, const std::string& actual) {
        if (c.contains(key)) {
          EXPECT_EQ(actual, c[key].get<std::string>()) << key;
        }
      };
      expect("href", url->href());
      expect("origin", url->origin());
      expect("protocol", url->scheme + ':');
      expect("username", url->username);
      expect("password", url->password);
      expect("host", url->hostname() + (url->port ? ':' + std::to_string(*url->port) : ""));
      expect("hostname", url->hostname());
      expect("port", url->port ? std::to_string(*url->port) : "");
      expect("pathname", url->pathname());
      expect("search", search_form(url->query, '?'));
      expect("hash", search_form(url->fragment, '#'));
    }
    if (result->total_part_count() == failures_before) ++passed;
  }
  std::printf("URL test data: %d cases run, %d passed\n", run, passed);
}

}  // namespace
}  // namespace pelmoran::url
