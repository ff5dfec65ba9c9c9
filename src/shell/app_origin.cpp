/*
 * Answers requests on the application's URI scheme from the embedded asset table. The constructor
 * creates a web context, registers on_scheme_request() with a heap copy of the asset span, and
 * opens the network session next to it. For each request WebKit hands that span back to the
 * handler, which asks serve_asset() for the bytes and finishes the request with either a response
 * or an error.
 */
#include "shell/app_origin.h"

#include <webkit/webkit.h>

#include "shell/page_bridge.h"

namespace mirava::shell {

namespace {

void fail_request(WebKitURISchemeRequest* request, const std::string& message)
{
    // The request does not take over the error, so it is freed here after the call.
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data)
{
    const auto& assets = *static_cast<const std::span<const EmbeddedAsset>*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = serve_asset(assets, path ? path : "/");
    // An unknown path does not end here as long as the table holds "/index.html", because
    // serve_asset() falls back to it and the page gets status 200.
    if (!served) {
        fail_request(request, served.error().message);
        return;
    }
    const gsize size = served->bytes.size();
    // g_bytes_new() copies the data, which is needed because `served` dies when this function
    // returns while WebKit may read the stream later. From here each object holds its own
    // reference to the one before, so ours is dropped as soon as the next exists.
    GBytes* bytes = g_bytes_new(served->bytes.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    // A string_view need not end in a null byte, which the C call requires.
    const std::string type(served->content_type);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

}  // namespace

AppOrigin::AppOrigin(std::span<const EmbeddedAsset> assets, const std::string& data_dir, const std::string& cache_dir)
{
    context_ = webkit_web_context_new();
    const std::string scheme(APP_SCHEME);
    // The context may outlive this object while a web view still holds it,
    // so its handler keeps a table reference of its own.
    webkit_web_context_register_uri_scheme(
        context_, scheme.c_str(), on_scheme_request, new std::span<const EmbeddedAsset>(assets),
        [](gpointer data) { delete static_cast<std::span<const EmbeddedAsset>*>(data); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    if (data_dir.empty() && cache_dir.empty())
        session_ = webkit_network_session_new_ephemeral();
    else
        session_ = webkit_network_session_new(data_dir.c_str(), cache_dir.c_str());
}

AppOrigin::~AppOrigin()
{
    // This gives up our references only; a web view that still holds the context or session keeps
    // it alive.
    g_clear_object(&session_);
    g_clear_object(&context_);
}

}  // namespace mirava::shell
