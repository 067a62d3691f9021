#pragma once

#include <cstdint>

// Identifies an effect component: four-character codes for type, subtype and maker, plus
// flags and a flags mask. Two descriptions name the same component when type, subtype and
// manufacturer are equal.
struct ComponentDescription {
    std::uint32_t type = 0;
    std::uint32_t subtype = 0;
    std::uint32_t manufacturer = 0;
    std::uint32_t flags = 0;
    std::uint32_t mask = 0;

    bool operator==(const ComponentDescription& o) const {
        return type == o.type && subtype == o.subtype && manufacturer == o.manufacturer;
    }
};

// Four-character codes of the components the graph itself knows.
namespace ComponentCode {
constexpr std::uint32_t make(const char (&c)[5]) {
    return (std::uint32_t(std::uint8_t(c[0])) << 24) | (std::uint32_t(std::uint8_t(c[1])) << 16) |
           (std::uint32_t(std::uint8_t(c[2])) << 8) | std::uint32_t(std::uint8_t(c[3]));
}
constexpr std::uint32_t effect = make("aufx");
constexpr std::uint32_t peakLimiter = make("lmtr");
constexpr std::uint32_t systemManufacturer = make("appl");
}  // namespace ComponentCode
