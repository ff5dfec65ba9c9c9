#pragma once
// Compresses test bodies the way the build's asset table does.
#include <brotli/encode.h>

#include <cstdint>
#include <string>

namespace mirava::shell::testing {

inline std::string brotli(const std::string& bytes)
{
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
    std::size_t size = out.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                          reinterpret_cast<const uint8_t*>(bytes.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

}  // namespace mirava::shell::testing
