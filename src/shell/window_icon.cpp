/*
 * Puts the bundled icon resource on the display's icon theme path and names one of its icons as
 * the default.
 */
#include "shell/window_icon.h"

#include <gtk/gtk.h>

extern "C" void mirava_icons_register_resource(void);

namespace mirava::shell {

namespace {

constexpr const char* WINDOW_ICON_NAME = "com.tellowmere.mirava";

}  // namespace

void install_window_icon()
{
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return;
    // Registering the same resource twice would list its files twice.
    if (!g_resources_get_info("/com/tellowmere/mirava/icons/256x256/apps/com.tellowmere.mirava.png",
                              G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr, nullptr, nullptr))
        mirava_icons_register_resource();
    gtk_icon_theme_add_resource_path(gtk_icon_theme_get_for_display(display), "/com/tellowmere/mirava/icons");
    // The name is looked up through the theme, so the path above must hold a file of that name.
    gtk_window_set_default_icon_name(WINDOW_ICON_NAME);
}

}  // namespace mirava::shell
