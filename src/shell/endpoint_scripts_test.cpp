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

// The bridge in an engine of its own, with the page, the app's handler, WebCrypto and the clock
// played by the test: every key stream is zeros, so the reply's plaintext is the bytes the app
// sends. The app's reply to the request waits until the test gives it.
constexpr char kBridgeStage[] = R"JS(
    var location = {origin: "https://vault.example"};
    var timers = [];
    function setTimeout(run) { timers.push(run); return timers.length; }
    function clearTimeout(id) { timers[id - 1] = null; }
    function fireTimers() {
      var due = timers;
      timers = [];
      due.forEach(function (run) { if (run) run(); });
    }
    var listeners = {};
    var answers = [];
    var reply = null;
    var undone = [];  // the pairings the bridge asked the app to undo
    var took = [];  // the pairings the bridge said the page's fetch resolved with, and when
    var window = {
      addEventListener: function (type, listener) { listeners[type] = listener; },
      webkit: {messageHandlers: {pelmoranEndpoint: {postMessage: function (message) {
        if (message.keys) return Promise.resolve({keys: [{id: 1, key: Array.from({length: 32})}]});
        if (message.undoPairing !== undefined) {
          undone.push(message.undoPairing);
          return Promise.resolve({});
        }
        if (message.tookPairing !== undefined) {
          took.push([message.tookPairing, answers.length]);
          return Promise.resolve({});
        }
        return new Promise(function (resolve) { reply = resolve; });
      }}}}
    };
    var document = {
      addEventListener: function (type, listener) { listeners[type] = listener; },
      dispatchEvent: function (event) { answers.push(JSON.parse(event.detail)); return true; }
    };
    function CustomEvent(type, init) { this.type = type; this.detail = init.detail; }
    function TextEncoder() {}
    TextEncoder.prototype.encode = function (text) {
      return Uint8Array.from(text, function (c) { return c.charCodeAt(0); });
    };
    var crypto = {subtle: {
      generateKey: function () { return Promise.resolve({privateKey: {}, publicKey: {}}); },
      exportKey: function () { return Promise.resolve(new ArrayBuffer(32)); },
      importKey: function () { return Promise.resolve({}); },
      deriveBits: function (params, key, bits) { return Promise.resolve(new ArrayBuffer(bits / 8)); }
    }};
    // What every plain array held when it was zeroed.
    var zeroed = [];
    function watchZeroing() {
      var fill = Array.prototype.fill;
      Array.prototype.fill = function (value) {
        if (value === 0) zeroed.push(this.join(","));
        return fill.apply(this, arguments);
      };
    }
)JS";

// The bridge on the stage, with one request of the page begun and sent: the app's answer waits
// for `reply(...)`.
class BridgeOnStage {
 public:
  BridgeOnStage() : js_(new_context()) {
    run(kBridgeStage);
    run(endpoint_bridge_script("https://vault.example"));
  }
  ~BridgeOnStage() { g_object_unref(js_); }
  BridgeOnStage(const BridgeOnStage&) = delete;
  BridgeOnStage& operator=(const BridgeOnStage&) = delete;

  void run(const std::string& source) {
    g_object_unref(jsc_context_evaluate(js_, source.c_str(), -1));
    JSCException* exception = jsc_context_get_exception(js_);
    EXPECT_EQ(exception, nullptr) << source << ": "
                                  << (exception != nullptr ? report(exception) : "");
    jsc_context_clear_exception(js_);
  }
  // The expression's value as JSON.
  std::string text(const char* expression) {
    JSCValue* value = jsc_context_evaluate(js_, expression, -1);
    char* json = jsc_value_to_json(value, 0);
    std::string out = json != nullptr ? json : "";
    g_free(json);
    g_object_unref(value);
    return out;
  }
  void begin() { run(R"JS(listeners["pelmoran-endpoint-begin"]({detail: "1"});)JS"); }
  void send() {
    run(R"JS(
        listeners["pelmoran-endpoint-request"]({detail: JSON.stringify(
            {id: 1, uri: "https://vault.example/app/__desktop/quick-unlock", method: "POST",
             body: "{}"})});
    )JS");
  }

 private:
  JSCContext* js_;
};

// A reply that comes after the bridge's time limit is dropped, and its plaintext zeroed first; one
// in time reaches the page.
TEST(EndpointScripts, TheBridgeZeroesAReplyThatComesTooLate) {
  for (const bool late : {false, true}) {
    BridgeOnStage stage;
    stage.begin();
    stage.send();
    ASSERT_EQ(stage.text("typeof reply"), "\"function\"") << "the request never reached the app";
    if (late) stage.run("fireTimers();");
    stage.run(
        "watchZeroing(); reply({status: 200, reason: 'OK', headers: '', body: [83, 69, 67]});");
    if (!late) stage.run("fireTimers();");
    EXPECT_EQ(stage.text("answers.map(function (a) { return [a.ok, a.body]; })"),
              late ? "[[false,null]]" : "[[true,[83,69,67]]]")
        << late;
    EXPECT_EQ(stage.text("zeroed.indexOf('83,69,67') >= 0"), late ? "true" : "false") << late;
  }
}

// A confirmation's answer names the pairing it made: when the page does not get it (it locked
// since it asked, or the answer came too late), the bridge has the app undo that pairing, and
// only then. The page's lock counts in the page's order, after its request began, whether the
// app answered before it or not. When the page's fetch did resolve with it, and only after that,
// the bridge says so, for the app to keep the pairing.
TEST(EndpointScripts, APairingWhoseAnswerThePageNeverGetsIsUndone) {
  const struct {
    const char* name;
    bool locked;
    bool late;
    bool names_pairing;
    const char* answers;
    const char* undone;
    const char* took;  // [pairing, answers dispatched before the word]
  } cases[] = {
      {"taken", false, false, true, "[[true,[75,69,89]]]", "[]", "[[\"0f\",1]]"},
      {"locked", true, false, true, "[[true,[78,82]]]", "[\"0f\"]", "[]"},
      {"late", false, true, true, "[[false,null]]", "[\"0f\"]", "[]"},
      {"a take", false, false, false, "[[true,[75,69,89]]]", "[]", "[]"},
      {"a take, locked", true, false, false, "[[true,[78,82]]]", "[]", "[]"},
  };
  for (const auto& c : cases) {
    BridgeOnStage stage;
    stage.begin();
    stage.send();
    ASSERT_EQ(stage.text("typeof reply"), "\"function\"") << c.name;
    if (c.late) stage.run("fireTimers();");
    stage.run(std::string("var answered = {status: 200, reason: 'OK', headers: '', ") +
              "body: [75, 69, 89], ifLocked: [78, 82]" +
              (c.names_pairing ? ", undoUntaken: '0f'" : "") + "};");
    // The app has answered; the page's lock comes while the bridge still works on the answer.
    stage.run(std::string("reply(answered);") +
              (c.locked ? "listeners['pelmoran-desktop-lock']({});" : ""));
    if (!c.late) stage.run("fireTimers();");
    EXPECT_EQ(stage.text("answers.map(function (a) { return [a.ok, a.body]; })"), c.answers)
        << c.name;
    EXPECT_EQ(stage.text("undone"), c.undone) << c.name;
    EXPECT_EQ(stage.text("took"), c.took) << c.name;
  }
}

}  // namespace
}  // namespace pelmoran::tray
