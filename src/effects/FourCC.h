#pragma once

#include <cstdint>
#include <string_view>

// The 32-bit code of a text: each byte of its UTF-8 form shifted in from the right, so the
// first of four characters ends in the top byte ("aufx" is 0x61756678). Shorter texts leave
// leading zero bytes, longer ones keep their last four bytes, "" is 0.
constexpr std::uint32_t fourCC(std::string_view text) {
    std::uint32_t code = 0;
    for (char c : text) code = (code << 8) | std::uint32_t(static_cast<unsigned char>(c));
    return code;
}
