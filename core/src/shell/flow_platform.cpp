/*
 * Sends page-script errors to diag under the page-script context, and trims ASCII whitespace from
 * both ends of a script result.
 */
#include "shell/flow_platform.hpp"

#include "diag/diag.hpp"

namespace pelmoran::shell {

void report_page_script(std::string_view error) { diag::report(kPageScriptContext, error); }

std::string_view trim_script_result(std::string_view result) {
  constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
  const auto first = result.find_first_not_of(kWhiteSpace);
  // An empty or all-whitespace result gives an empty view, which the close flow reads as
  // undecided.
  if (first == std::string_view::npos) return {};
  const auto last = result.find_last_not_of(kWhiteSpace);
  return result.substr(first, last - first + 1);
}

}  // namespace pelmoran::shell
