// The endpoint's two scripts as the app fills them in, checked by the engine that runs them: each
// parses, and each is a call that reads its settings, not a function left uncalled.
#include "shell/endpoint_scripts.hpp"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <string>

namespace pelmoran::tray {
namespace {

struct Script {
  const char* name;
  std::string (*make)(std::string_view);
};
constexpr Script kScripts[] = {{"shim", endpoint_shim_script}, {"bridge", endpoint_bridge_script}};

// A context of one engine for the whole run, never torn down: the engine's teardown calls shared-
// pointer code of the standard library that binds to this executable's instrumented copy, which
// the engine's objects do not pass the sanitizer's type check of.
JSCContext* new_context() {
  static JSCVirtualMachine* const engine = jsc_virtual_machine_new();
  return jsc_context_new_with_virtual_machine(engine);
}

// The engine's account of an exception.
std::string report(JSCException* exception) {
  char* text = jsc_exception_report(exception);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

// Empty when `source` parses as a script; the engine's message otherwise.
std::string syntax_error(const std::string& source) {
  JSCContext* js = new_context();
  JSCException* exception = nullptr;
  const auto result = jsc_context_check_syntax(js, source.c_str(), -1, JSC_CHECK_SYNTAX_MODE_SCRIPT,
                                               "script.js", 1, &exception);
  std::string message;
  if (result != JSC_CHECK_SYNTAX_RESULT_SUCCESS) {
    message = exception != nullptr ? report(exception) : "no exception";
    if (message.empty()) message = "syntax error";
  }
  g_clear_object(&exception);
  g_object_unref(js);
  return message;
}

TEST(EndpointScripts, ParseForEveryKindOfOrigin) {
  // A port, an address, and characters that an origin never has but the literal must survive.
  for (const char* origin : {"https://vault.example:8443", "http://127.0.0.1:8080",
                             "https://xn--bcher-kva.example", "https://a\"b\\c.example"}) {
    for (const auto& script : kScripts) {
      EXPECT_EQ(syntax_error(script.make(origin)), "") << script.name << " for " << origin;
    }
  }
  // The check itself: a script cut short does not parse.
  const std::string shim = endpoint_shim_script("https://vault.example");
  EXPECT_NE(syntax_error(shim.substr(0, shim.size() - 5)), "");
}

TEST(EndpointScripts, EachRunsWithItsSettingsAndLeavesAnotherOrigin) {
  for (const auto& script : kScripts) {
    JSCContext* js = new_context();
    // A page of another origin: the script reads where it is and goes no further.
    JSCValue* setup = jsc_context_evaluate(js, R"JS(
        var asked = 0;
        var location = {get origin() { ++asked; return "https://elsewhere.example"; }};
    )JS",
                                           -1);
    g_object_unref(setup);
    JSCValue* ran = jsc_context_evaluate(js, script.make("https://vault.example").c_str(), -1);
    g_object_unref(ran);
    JSCException* exception = jsc_context_get_exception(js);
    EXPECT_EQ(exception, nullptr) << script.name << ": "
                                  << (exception != nullptr ? report(exception) : "");
    JSCValue* asked = jsc_context_evaluate(js, "asked", -1);
    EXPECT_EQ(jsc_value_to_int32(asked), 1) << script.name << " did not run";
    g_object_unref(asked);
    g_object_unref(js);
  }
}

}  // namespace
}  // namespace pelmoran::tray
