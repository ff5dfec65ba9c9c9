/*
 * Asks a toplevel to close the way a window manager would, so tests go through the toolkit's own
 * close handling. The X window id comes from the GDK surface, while the message travels over a
 * short-lived second connection.
 */
#include "window_manager_close.h"

#include <gtk/gtk.h>

#include <gdk/x11/gdkx.h>
#include <X11/Xlib.h>

namespace mirava::shell::testing {

bool send_window_manager_close(GtkWindow* window)
{
    // A window that is not yet realized has no surface, so it too gives false.
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    if (!surface || !GDK_IS_X11_SURFACE(surface))
        return false;
    const ::Window xid = gdk_x11_surface_get_xid(surface);
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = xid;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the X server delivers to the client that created the window. A
    // nonzero result means only that the event was encoded, not that it was handled.
    const bool sent = XSendEvent(display, xid, False, NoEventMask, &event) != 0;
    XFlush(display);
    XCloseDisplay(display);
    return sent;
}

}  // namespace mirava::shell::testing
