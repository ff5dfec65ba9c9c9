#pragma once
// What a window manager sends when its user closes a window: a
// WM_PROTOCOLS client message carrying WM_DELETE_WINDOW, to the window's
// toplevel X window, over a display connection of its own. Xlib's names
// (Status, None, Window, …) stay inside its source file.
typedef struct _GtkWindow GtkWindow;

namespace mirava::shell::testing {

// False when the window is not on an X11 display.
bool send_window_manager_close(GtkWindow* window);

}  // namespace mirava::shell::testing
