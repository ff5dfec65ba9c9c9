/*
 * Finds out whether the display's OpenGL is drawn in software and, if so, sets the variables that
 * make WebKit paint with the CPU. choose_web_rendering reads the renderer's name through a
 * short-lived GDK context, lets rendering_settings decide from that name and the present
 * environment, then writes the settings and returns both for the caller to report.
 */
#include "shell/renderer_choice.h"

#include <epoxy/gl.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace mirava::shell {

namespace {

bool contains_ignoring_case(std::string_view text, std::string_view part)
{
    // The casts matter: std::tolower is undefined for a negative char, which a byte above 127 can
    // be.
    return std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           }) != text.end();
}

}  // namespace

bool software_gl_renderer(std::string_view renderer)
{
    // Mesa's llvmpipe ("llvmpipe (LLVM 15.0.6, 256 bits)"), softpipe and
    // its older swrast ("Software Rasterizer"); Windows' WARP, as a WSL
    // guest without a GPU sees it through Mesa's d3d12 driver ("D3D12
    // (Microsoft Basic Render Driver)").
    static constexpr std::array<std::string_view, 4> SOFTWARE = {"llvmpipe", "softpipe", "software rasterizer",
                                                                 "basic render driver"};
    // Part of the name is enough, since versions and drivers surround it: "D3D12 (Microsoft Basic
    // Render Driver)" matches the last entry, while D3D12 with a GPU's name matches none.
    return std::any_of(SOFTWARE.begin(), SOFTWARE.end(),
                       [&](std::string_view name) { return contains_ignoring_case(renderer, name); });
}

std::vector<EnvironmentSetting> rendering_settings(
    std::optional<std::string_view> gl_renderer,
    const std::function<std::optional<std::string>(std::string_view)>& lookup)
{
    // One variable set by the user holds back both settings.
    if (!gl_renderer || !software_gl_renderer(*gl_renderer) || lookup(CPU_PAINTING_VARIABLE) ||
        lookup(NO_COMPOSITING_VARIABLE))
        return {};
    return {{std::string(CPU_PAINTING_VARIABLE), "1"}, {std::string(NO_COMPOSITING_VARIABLE), "1"}};
}

std::optional<std::string> display_gl_renderer()
{
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return std::nullopt;
    GError* error = nullptr;
    // The display's own context, which GTK's renderer shares later.
    if (!gdk_display_prepare_gl(display, &error)) {
        g_clear_error(&error);
        return std::nullopt;
    }
    GdkGLContext* context = gdk_display_create_gl_context(display, &error);
    // Both failures share the cleanup, so context may be null there; g_clear_object accepts that.
    if (!context || !gdk_gl_context_realize(context, &error)) {
        g_clear_error(&error);
        g_clear_object(&context);
        return std::nullopt;
    }
    gdk_gl_context_make_current(context);
    const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    // The text belongs to the GL driver, so it is copied before the context goes.
    std::optional<std::string> name = renderer ? std::optional<std::string>(renderer) : std::nullopt;
    gdk_gl_context_clear_current();
    g_object_unref(context);
    return name;
}

WebRenderingChoice choose_web_rendering()
{
    WebRenderingChoice choice{display_gl_renderer(), {}};
    choice.applied = rendering_settings(choice.gl_renderer, [](std::string_view name) -> std::optional<std::string> {
        // A string_view need not end in a null byte, hence the string.
        const char* value = g_getenv(std::string(name).c_str());
        return value ? std::optional<std::string>(value) : std::nullopt;
    });
    for (const auto& s : choice.applied)
        g_setenv(s.name.c_str(), s.value.c_str(), TRUE);
    return choice;
}

}  // namespace mirava::shell
