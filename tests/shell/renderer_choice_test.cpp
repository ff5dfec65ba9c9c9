/*
 * Checks which WebKit environment settings rendering_settings returns for a renderer name and the
 * user's environment. One table pairs each input with the whole expected list, and one loop runs
 * it through a lookup backed by the case's own map, so no case has to change the process
 * environment.
 */
#include "shell/renderer_choice.h"

#include <gtest/gtest.h>

#include <map>

namespace mirava::shell {
namespace {

TEST(RendererChoice, CpuPaintingWithoutCompositingOnlyForSoftwareRenderersTheUserLeftAlone)
{
    using Env = std::map<std::string, std::string, std::less<>>;
    // The order counts too: the result is compared with this vector element by element.
    const std::vector<EnvironmentSetting> cpu = {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"},
                                                 {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
    struct Case {
        std::optional<std::string_view> renderer;
        Env env;
        std::vector<EnvironmentSetting> expected;
    };
    const Case cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", {}, cpu},
        {"LLVMPIPE (LLVM 19.1.7, 128 bits)", {}, cpu},
        {"softpipe", {}, cpu},
        {"Software Rasterizer", {}, cpu},
        {"D3D12 (Microsoft Basic Render Driver)", {}, cpu},
        // GPUs, also those whose Mesa driver names the LLVM it compiles with.
        {"AMD Radeon RX 580 Series (polaris10, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)", {}, {}},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", {}, {}},
        {"NVIDIA GeForce GTX 1650/PCIe/SSE2", {}, {}},
        {"virgl (Intel(R) UHD Graphics 630)", {}, {}},
        {"", {}, {}},
        // No OpenGL at all: WebKit chooses for itself.
        {std::nullopt, {}, {}},
        // The user's own setting wins, whatever it says.
        {"llvmpipe (LLVM 15.0.6, 256 bits)", {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0"}}, {}},
        {"llvmpipe (LLVM 15.0.6, 256 bits)", {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", ""}}, {}},
        {"llvmpipe (LLVM 15.0.6, 256 bits)", {{"WEBKIT_DISABLE_COMPOSITING_MODE", "0"}}, {}},
        {"llvmpipe (LLVM 15.0.6, 256 bits)", {{"GSK_RENDERER", "cairo"}}, cpu},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.renderer.value_or("<none>"));
        // Keeps an unset name (nullopt) apart from one set to an empty string. The case with
        // WEBKIT_SKIA_ENABLE_CPU_RENDERING set to "" needs that difference: it expects no
        // settings, where an unset name expects both.
        const auto lookup = [&](std::string_view name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        EXPECT_EQ(rendering_settings(c.renderer, lookup), c.expected);
    }
}

}  // namespace
}  // namespace mirava::shell
