/*
 * Opens addresses and reveals files through GIO and D-Bus. reveal() first asks the desktop's file
 * manager to show the item and, if that fails in any way, opens the containing folder with
 * launch_default(). The calls used are synchronous, so the calling thread waits for them.
 */
#include "shell/opener.h"

#include <gio/gio.h>

#include <filesystem>

namespace mirava::shell {

namespace {

Status launch_default(const std::string& uri)
{
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        // The text is copied before g_clear_error() frees it.
        std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        return make_error("opener.launch", "Unable to open " + uri + ": " + message);
    }
    return {};
}

bool show_in_file_manager(const std::string& file_uri)
{
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    // The "^as" format below reads up to the null entry, so the array must end with one.
    const char* uris[] = {file_uri.c_str(), nullptr};
    // The 3000 ms limit bounds the wait for a file manager that does not answer; running out of
    // time counts as failure and leads to the fallback.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        g_clear_error(&error);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

// Gives an empty string when the path cannot be expressed as a URI.
std::string file_uri(const std::filesystem::path& path)
{
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string out = uri ? uri : "";
    g_free(uri);
    return out;
}

Status reveal(const std::string& path_text)
{
    std::filesystem::path path(path_text);
    if (!path.is_absolute())
        return make_error("opener.relative", "The item to reveal must be given by an absolute path.");
    std::error_code ec;
    // The error_code overload does not throw; a set `ec` means the check itself failed, for
    // example on a folder that may not be read.
    if (!std::filesystem::exists(path, ec))
        return make_error("opener.missing", path_text + ": " + (ec ? ec.message() : "No such file or directory"));
    if (show_in_file_manager(file_uri(path)))
        return {};
    // The folder is opened without selecting the item: for "/music/a.flac" this opens "/music".
    return launch_default(file_uri(path.parent_path()));
}

}  // namespace

Opener desktop_opener()
{
    return Opener{launch_default, reveal};
}

}  // namespace mirava::shell
