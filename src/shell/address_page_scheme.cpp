/*
 * Serves the setup page's compiled-in assets from the app context through a custom URI scheme
 * handler. A request gets a not-found error when its URI fails to parse, its host is not
 * localhost, or its path is no asset. A found asset is streamed from its bytes with its content
 * type and the context's Content-Security-Policy header.
 */
#include "shell/address_page_scheme.hpp"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <string_view>

#include "shell/app_context.hpp"
#include "url/url.hpp"

namespace pelmoran::tray {
namespace {

void serve_setup_file(WebKitURISchemeRequest* request, gpointer data) {
  const auto* context = static_cast<const AppContext*>(data);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  const auto uri = url::parse(webkit_uri_scheme_request_get_uri(request));
  const std::string_view path = raw_path != nullptr ? raw_path : "";
  // The lookup is exact, so "/" finds nothing and the bare origin is not found.
  const auto found = context->assets.find(path);
  if (!uri || uri->hostname() != "localhost" || found == context->assets.end()) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const Asset& asset = found->second;
  // No destroy function is given, so the stream reads the asset's bytes in place; that is why
  // app_context must outlive the web context.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      asset.bytes.data(), static_cast<gssize>(asset.bytes.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset.bytes.size()));
  webkit_uri_scheme_response_set_content_type(response, asset.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              context->content_security_policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

void register_setup_scheme(WebKitWebContext* web_context, const AppContext* app_context) {
  // No destroy notify is passed: the caller keeps ownership, and the handler only reads the
  // context as const.
  webkit_web_context_register_uri_scheme(web_context, "pelmoran", serve_setup_file,
                                         const_cast<AppContext*>(app_context), nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(web_context), "pelmoran");
}

}  // namespace pelmoran::tray
