#pragma once
// The default window icon of every window. GTK 4 takes window icons by name
// from the icon theme, so the image lives in a resource the theme can see.

namespace mirava::shell {

// Needs a display; does nothing without one.
void install_window_icon();

}  // namespace mirava::shell
