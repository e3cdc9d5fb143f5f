// The setup page as the product serves it, in a real WebKitGTK view on a private X server. The
// view's command channel is the test's own, so that the page meets every answer the host can
// give.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "codec/codec.hpp"
#include "crypto/primitives.hpp"
#include "json/reader.hpp"
#include "shell/address_page_scheme.hpp"
#include "shell/app_context.hpp"
#include "support/private_display.hpp"

namespace pelmoran::tray {
namespace {

// What the page shows for any rejection it has no sentence for: unknown codes, inherited property
// names, the empty string and rejections that are no string.
constexpr std::string_view kFallback = "Something went wrong. Try again.";
// Found among the loaded resources by suffix, so that the test can hash the bytes actually served.
constexpr std::string_view kScriptPath = "/assets/index-D8d2ojTO.js";

using testing::spin_until;

// Registered at static initialization so that the private X server is up before any suite builds
// views; the pointer itself is never read.
[[maybe_unused]] const auto* const kDisplay =
    ::testing::AddGlobalTestEnvironment(new testing::PrivateDisplay);

// Takes ownership of a GLib string and frees it; a null pointer becomes an empty string.
std::string to_string_and_free(char* text) {
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

// One setup view, as the product builds it, whose "pelmoran" channel answers as the test says.
class SetupPage : public ::testing::Test {
 protected:
  // kReject returns reason_ as the error message, kHold keeps the reply unanswered for the test to
  // finish, and kUnexpected fails the test because the page should not have posted.
  enum class Answer { kReject, kHold, kUnexpected };

  // One app context and one ephemeral web context serve every test of the suite and are never
  // freed, since the scheme handler reads the context's assets for as long as the web context
  // lives.
  static void SetUpTestSuite() {
    auto built = create_generated_context();
    ASSERT_TRUE(built) << built.error();
    context_ = new AppContext(std::move(*built));
    web_context_ = webkit_web_context_new_ephemeral();
    register_setup_scheme(web_context_, context_);
  }

  void SetUp() override {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The test's own handler takes the channel's place, so the page's messages never reach
    // decode_command.
    g_signal_connect(content, "script-message-with-reply-received::pelmoran",
                     G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "pelmoran",
                                                                           nullptr);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                         "user-content-manager", content, nullptr));
    // The view keeps its own reference to the content manager.
    g_object_unref(content);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
    // Each resource the view starts is kept with a reference, so the script's served bytes can be
    // read after the load.
    g_signal_connect(view_, "resource-load-started", G_CALLBACK(on_resource), this);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 520, 420);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
  }

  // Releases a reply that a kHold test left unanswered and the resource references; destroying the
  // window destroys the view inside it.
  void TearDown() override {
    if (held_ != nullptr) webkit_script_message_reply_unref(held_);
    if (held_js_ != nullptr) g_object_unref(held_js_);
    for (auto* resource : resources_) g_object_unref(resource);
    gtk_widget_destroy(window_);
  }

  // True when the page loaded; false when the load failed.
  bool load(const std::string& uri) {
    // Reset first, so that a previous load's signals cannot end this wait early.
    finished_ = failed_ = false;
    webkit_web_view_load_uri(view_, uri.c_str());
    EXPECT_TRUE(spin_until([&] { return finished_ || failed_; })) << uri;
    if (failed_) return false;
    // LOAD_FINISHED can come before the document is ready; this waits until the page's own address
    // equals uri and readyState is complete, so a load that ended at another address never counts.
    return spin_until(
        [&] { return eval("location.href + ' ' + document.readyState") == uri + " complete"; });
  }

  // The script's completion value, as text.
  std::string eval(const std::string& script) {
    // Lives on this stack frame and the callback writes into it, so eval must spin until done
    // before it returns.
    struct Result {
      bool done = false;
      std::string text;
      std::string error;
    } result;
    // The completion value is converted with jsc_value_to_string, so a string result comes back
    // without quotes.
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* async, gpointer data) {
          auto* r = static_cast<Result*>(data);
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), async, &error);
          if (value != nullptr) {
            r->text = to_string_and_free(jsc_value_to_string(value));
            g_object_unref(value);
          } else {
            r->error = error != nullptr ? error->message : "no value";
            g_clear_error(&error);
          }
          r->done = true;
        },
        &result);
    // A script that throws records its message in error and fails the expectation; eval then
    // returns empty text.
    EXPECT_TRUE(spin_until([&] { return result.done; }));
    EXPECT_EQ(result.error, "") << script;
    return result.text;
  }

  struct State {
    std::string error;
    std::string button;
    bool disabled = false;
    std::string invalid;  // "" when the attribute is absent
    std::string focused;
    std::string value;
  };

  // Reads the form's visible state in one evaluation as a JSON object; a parse failure fails the
  // test and yields a default State.
  State state() {
    const auto read = json::read(eval(R"(JSON.stringify({
      error: document.getElementById("error").textContent,
      button: document.getElementById("continue").textContent,
      disabled: document.getElementById("continue").disabled,
      invalid: document.getElementById("address").getAttribute("aria-invalid") || "",
      focused: document.activeElement ? document.activeElement.id : "",
      value: document.getElementById("address").value }))"));
    EXPECT_TRUE(read);
    if (!read) return {};
    const auto& j = *read;
    return {j["error"].get<std::string>(),   j["button"].get<std::string>(),
            j["disabled"].get<bool>(),       j["invalid"].get<std::string>(),
            j["focused"].get<std::string>(), j["value"].get<std::string>()};
  }

  // Types `address` as the field's value, moves the focus away and submits with the button.
  void submit(const std::string& address) {
    // Dumping through JSON turns the address into a valid JavaScript string literal, whatever
    // quotes or spaces it holds.
    json::Json quoted = address;
    // Focusing the button first takes the focus off the field, so the focus found there later
    // shows the page moved it back.
    eval("document.getElementById('address').value = " + quoted.dump() +
         "; document.getElementById('continue').focus();"
         " document.getElementById('continue').click(); 'submitted'");
  }

  State wait_for_failure() {
    // The button reads Continue again only once the page has handled the failed call; the state is
    // then read once more to return it.
    EXPECT_TRUE(spin_until([&] { return state().button == "Continue"; }));
    return state();
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<SetupPage*>(data);
    // Every message is recorded as JSON before it is answered, so tests can count calls and
    // compare the exact command sent.
    self->messages_.push_back(to_string_and_free(jsc_value_to_json(message, 0)));
    switch (self->answer_) {
      case Answer::kReject:
        webkit_script_message_reply_return_error_message(reply, self->reason_.c_str());
        break;
      case Answer::kHold:
        // The reply and its JavaScript context are kept so that the test can answer later;
        // TearDown releases them if it never does.
        self->held_ = webkit_script_message_reply_ref(reply);
        self->held_js_ = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
        break;
      case Answer::kUnexpected:
        ADD_FAILURE() << "the page reached the host";
        webkit_script_message_reply_return_error_message(reply, "unexpected");
        break;
    }
    // TRUE tells WebKit the reply is answered or will be.
    return TRUE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) static_cast<SetupPage*>(data)->finished_ = true;
  }
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
    static_cast<SetupPage*>(data)->failed_ = true;
    // FALSE lets WebKit's default handling of the failure run as well.
    return FALSE;
  }
  static void on_resource(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*,
                          gpointer data) {
    static_cast<SetupPage*>(data)->resources_.push_back(
        WEBKIT_WEB_RESOURCE(g_object_ref(resource)));
  }

  static inline AppContext* context_ = nullptr;
  static inline WebKitWebContext* web_context_ = nullptr;

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool finished_ = false;
  bool failed_ = false;
  std::vector<WebKitWebResource*> resources_;
  // A test that never sets answer_ or reason_ rejects with an empty reason, which the page shows
  // as the fallback.
  Answer answer_ = Answer::kReject;
  std::string reason_;
  WebKitScriptMessageReply* held_ = nullptr;
  JSCContext* held_js_ = nullptr;
  std::vector<std::string> messages_;
};

// Reads a resource's data by spinning the main loop until the callback has run; a failed read
// returns an empty string.
std::string resource_data(WebKitWebResource* resource) {
  struct Result {
    bool done = false;
    std::string bytes;
  } result;
  webkit_web_resource_get_data(
      resource, nullptr,
      [](GObject* source, GAsyncResult* async, gpointer data) {
        auto* r = static_cast<Result*>(data);
        gsize length = 0;
        guchar* bytes = webkit_web_resource_get_data_finish(WEBKIT_WEB_RESOURCE(source), async,
                                                            &length, nullptr);
        if (bytes != nullptr) r->bytes.assign(reinterpret_cast<char*>(bytes), length);
        g_free(bytes);
        r->done = true;
      },
      &result);
  EXPECT_TRUE(spin_until([&] { return result.done; }));
  return result.bytes;
}

TEST_F(SetupPage, IsServedUnderThePolicyThatAllowsItsScript) {
  ASSERT_TRUE(load("pelmoran://localhost/index.html"));

  WebKitWebResource* main = webkit_web_view_get_main_resource(view_);
  ASSERT_NE(main, nullptr);
  EXPECT_STREQ(webkit_uri_response_get_mime_type(webkit_web_resource_get_response(main)),
               "text/html");
  // The policy in force is the one served: an inline script breaks it and reports it whole.
  eval(R"(window.violated = "";
    document.addEventListener("securitypolicyviolation", e => { window.violated = e.originalPolicy; });
    const inline = document.createElement("script");
    inline.textContent = "window.inlineRan = true";
    document.body.appendChild(inline); "added")");
  // The violation event carries the policy WebKit enforced, which must equal the context's policy
  // text exactly, showing the header was applied.
  ASSERT_TRUE(spin_until([&] { return eval("window.violated") != ""; }));
  EXPECT_EQ(eval("window.violated"), context_->content_security_policy);
  // The inline script was blocked: the global it would set stays undefined.
  EXPECT_EQ(eval("String(window.inlineRan)"), "undefined");
  // The main document's bytes match the compiled-in asset for /index.html.
  EXPECT_EQ(resource_data(main), context_->assets.at("/index.html").bytes);

  WebKitWebResource* script = nullptr;
  for (auto* resource : resources_) {
    // Should several resources end with the script path, the last one started is used.
    if (std::string_view(webkit_web_resource_get_uri(resource)).ends_with(kScriptPath)) {
      script = resource;
    }
  }
  ASSERT_NE(script, nullptr) << "the page loaded its script";
  const std::string served = resource_data(script);
  ASSERT_FALSE(served.empty());
  // The policy names the script by the base64 of its SHA-256, so the bytes served must hash to the
  // value in script-src.
  const std::string hash = codec::base64_encode(crypto::sha256({crypto::as_bytes(served)}));
  EXPECT_NE(context_->content_security_policy.find("script-src 'self' 'sha256-" + hash + "';"),
            std::string::npos)
      << context_->content_security_policy;
  // The policy let the script run: it focused the field.
  EXPECT_EQ(state().focused, "address");
}

TEST_F(SetupPage, ServesNothingElse) {
  // A missing file, the bare root and a host other than localhost each leave no setup form in the
  // view.
  for (const char* uri : {"pelmoran://localhost/missing.html", "pelmoran://localhost/",
                          "pelmoran://other.example/index.html"}) {
    finished_ = failed_ = false;
    webkit_web_view_load_uri(view_, uri);
    // Either signal ends the wait; which one fired is not checked.
    spin_until([&] { return finished_ || failed_; });
    EXPECT_EQ(eval("String(document.getElementById('form') === null)"), "true") << uri;
  }
}

TEST_F(SetupPage, OpensWithTheDecodedPrefillAndTheFieldFocused) {
  struct Case {
    const char* query;
    const char* value;
  };
  // The prefill query parameter is URL-decoded into the field, with + read as a space; an empty or
  // absent prefill leaves the field empty.
  const Case cases[] = {
      {"", ""},
      {"?prefill=", ""},
      {"?prefill=a+b%2Fc", "a b/c"},
      {"?prefill=https%3A%2F%2Fvault.example.org%3A8443", "https://vault.example.org:8443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    ASSERT_TRUE(load(std::string("pelmoran://localhost/index.html") + c.query));
    const State s = state();
    EXPECT_EQ(s.value, c.value);
    EXPECT_EQ(s.focused, "address");
    EXPECT_EQ(s.error, "");
    EXPECT_EQ(s.button, "Continue");
    EXPECT_FALSE(s.disabled);
  }
}

TEST_F(SetupPage, ShowsTheSentenceForEachRejection) {
  ASSERT_TRUE(load("pelmoran://localhost/index.html"));
  struct Case {
    const char* reason;
    std::string_view sentence;
  };
  // toString and constructor, names every JavaScript object inherits, still get the fallback, as
  // do unknown codes and the empty reason.
  const Case cases[] = {
      {"empty", "Type your vault's address."},
      {"not_https", "The address must start with https://."},
      {"extra_parts", "Use just the address, like vault.example.org."},
      {"malformed", "That doesn't look like a web address."},
      {"unreachable", "That address didn't answer. Check it and your internet connection."},
      {"not_vault", "That address isn't a Pelmoran vault."},
      {"save_failed", "Pelmoran couldn't save the address. Try again."},
      {"toString", kFallback},
      {"constructor", kFallback},
      {"other", kFallback},
      {"command not allowed", kFallback},
      {"", kFallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    answer_ = Answer::kReject;
    reason_ = c.reason;
    // Each submit must post exactly one message to the host.
    const auto before = messages_.size();
    // The surrounding spaces are deliberate: the last message shows the page sends the address
    // untrimmed.
    submit(" vault.example.org ");
    const State s = wait_for_failure();
    ASSERT_EQ(messages_.size(), before + 1);
    EXPECT_EQ(s.error, c.sentence);
    EXPECT_EQ(s.invalid, "true");
    EXPECT_EQ(s.focused, "address");
    EXPECT_FALSE(s.disabled);
  }
  // The address goes to the host exactly as typed, with nothing but the one command.
  EXPECT_EQ(json::read(messages_.back()),
            json::read(R"({"cmd":"set_vault_address","args":{"address":" vault.example.org "}})"));
}

TEST_F(SetupPage, ShowsTheFallbackForARejectionThatIsNoString) {
  ASSERT_TRUE(load("pelmoran://localhost/index.html"));
  answer_ = Answer::kUnexpected;
  for (const char* value : {"42", "null", "undefined", "({reason: 'empty'})", "['empty']"}) {
    SCOPED_TRACE(value);
    // Replaces the page's postMessage with one that rejects with a value that is no string;
    // kUnexpected fails the test should the host still be reached.
    eval(std::string("window.webkit.messageHandlers.pelmoran.postMessage = () => Promise.reject(") +
         value + "); 'replaced'");
    submit("vault.example.org");
    const State s = wait_for_failure();
    EXPECT_EQ(s.error, kFallback);
    EXPECT_EQ(s.invalid, "true");
  }
}

TEST_F(SetupPage, ChecksWhilePendingAndStaysCheckingAfterSuccess) {
  ASSERT_TRUE(load("pelmoran://localhost/index.html"));
  answer_ = Answer::kReject;
  reason_ = "unreachable";
  // An empty address is still sent: the host, not the page, judges it.
  submit("");
  ASSERT_EQ(wait_for_failure().invalid, "true");

  // The next submit clears the failure before the call goes out.
  answer_ = Answer::kHold;
  // kHold keeps the reply open, so the page stays in its checking state until the test answers.
  submit("");
  ASSERT_TRUE(spin_until([&] { return held_ != nullptr; }));
  State s = state();
  EXPECT_EQ(s.button, "Checking\u2026");
  EXPECT_TRUE(s.disabled);
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.invalid, "");
  EXPECT_EQ(json::read(messages_.back()),
            json::read(R"({"cmd":"set_vault_address","args":{"address":""}})"));

  // A disabled button starts no second call.
  const auto calls = messages_.size();
  eval("document.getElementById('continue').click(); 'clicked'");

  // Answering with null is the success the page waits for.
  JSCValue* null = jsc_value_new_null(held_js_);
  webkit_script_message_reply_return_value(held_, null);
  g_object_unref(null);
  webkit_script_message_reply_unref(held_);
  held_ = nullptr;

  // Resolved: the page waits for the host to close its window.
  spin_until([] { return false; }, std::chrono::seconds(1));
  s = state();
  EXPECT_EQ(s.button, "Checking\u2026");
  EXPECT_TRUE(s.disabled);
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(messages_.size(), calls);
}

}  // namespace
}  // namespace pelmoran::tray
