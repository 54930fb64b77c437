/*
 * Answers the page's file requests from the asset table in memory and starts scripts in a view.
 * register_app_scheme ties the scheme to the view's web context once; from then on WebKit calls
 * serve_app_request for requests under it, handing back the pointer to the table.
 */
#include "app/web_scheme.hpp"

#include <string>

#include <wx/webview.h>

#include "app/assets.hpp"

namespace tavik::app {

namespace {

void serve_app_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto& assets = *static_cast<const app_config::AssetTable*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    AssetResponse r = serve_asset(assets, uri != nullptr ? uri : "");
    const gsize size = r.body.size();
    // g_bytes_new copies the body, so WebKit can still read the stream after `r` is gone.
    GBytes* bytes = g_bytes_new(r.body.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    // The stream keeps its own reference to the bytes, as the response does to the stream, so each
    // local one is dropped once handed on.
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), r.reason.c_str());
    webkit_uri_scheme_response_set_content_type(response, r.mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The headers replace what the response says of itself, its type included.
    soup_message_headers_append(headers, "Content-Type", r.mime.c_str());
    for (const auto& [k, v] : r.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
    // The response takes ownership of the headers, which is why they alone are not released here.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

}  // namespace

void register_app_scheme(WebKitWebView* web, const app_config::AssetTable& assets) {
    static bool registered = false;
    if (registered) return;
    registered = true;
    const std::string scheme(kAppScheme);
    WebKitWebContext* context = webkit_web_view_get_context(web);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_app_request,
                                           const_cast<app_config::AssetTable*>(&assets), nullptr);
}

void run_in_view(wxWebView& view, std::string_view script) {
    // The length goes along, so the script need not end in a null character.
    webkit_web_view_evaluate_javascript(static_cast<WebKitWebView*>(view.GetNativeBackend()), script.data(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace tavik::app
