#pragma once
// How the web views draw. Without a GPU, OpenGL is a software rasteriser
// (Mesa's llvmpipe and the like): WebKit's GL painting then costs more CPU
// than its own CPU painting, and a window shows white for a while before
// its page's first picture. Its GL compositing of the page's layers costs
// as much: the first pictures of a video under a blurred backdrop (the
// player's control bar) wait 1.3-2 s on the compositor thread. The shell
// then asks WebKit for CPU painting without compositing, unless the user's
// environment already says how it should paint. Without compositing WebKit
// draws no backdrop blur: such bars are plain translucent.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirava::shell {

// The environment variables WebKit reads (in its web processes, which get
// the shell's environment) to paint with the CPU, and to paint each page
// into one surface instead of compositing its layers.
inline constexpr std::string_view CPU_PAINTING_VARIABLE = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
inline constexpr std::string_view NO_COMPOSITING_VARIABLE = "WEBKIT_DISABLE_COMPOSITING_MODE";

struct EnvironmentSetting {
    std::string name;
    std::string value;
    bool operator==(const EnvironmentSetting&) const = default;
};

// Whether an OpenGL renderer string (GL_RENDERER) names a software
// rasteriser.
bool software_gl_renderer(std::string_view renderer);

// What to set in the shell's own environment, given the renderer string of
// the display's OpenGL (none: OpenGL could not be started, and WebKit finds
// its own way) and a lookup of the environment as it is (either variable
// set, even to "", is the user's choice: nothing is set then).
std::vector<EnvironmentSetting> rendering_settings(
    std::optional<std::string_view> gl_renderer,
    const std::function<std::optional<std::string>(std::string_view)>& lookup);

// The renderer string of the default display's OpenGL, through GDK; none
// when it has no OpenGL. GTK must be initialised; GTK thread.
std::optional<std::string> display_gl_renderer();

struct WebRenderingChoice {
    std::optional<std::string> gl_renderer;
    std::vector<EnvironmentSetting> applied;
};

// Reads the display's renderer and applies rendering_settings to the
// process's environment. Called once GTK is initialised and before the
// first web view is made, while no other thread reads the environment.
WebRenderingChoice choose_web_rendering();

}  // namespace mirava::shell
