/*
 * Builds the start-up banner as one string: a thirteen-line ASCII emblem in a terminal color, a
 * rule of 48 dashes, a color reset, then a line naming the product with kVersionLabel.
 */
#include "core/banner.hpp"

namespace vg {

std::string startupBanner() {
    // Thirteen lines of emblem, then the rule: a hexagonal cell in a grid.
    static const char* const kEmblem[13] = {
        R"(                 __________                 )",
        R"(                /\         /\               )",
        R"(               /  \  ___  /  \              )",
        R"(              /    \/   \/    \             )",
        R"(             <     <  V  >     >            )",
        R"(              \    /\___/\    /             )",
        R"(               \  /       \  /              )",
        R"(                \/_________\/               )",
        R"(   __   __   _ _            _     _         )",
        R"(   \ \ / /__| | |__ _ _ _ (_)__| |          )",
        R"(    \ V / -_) | / _` | '_|| / _` |          )",
        R"(     \_/\___|_|_\__, |_|  |_\__,_|          )",
        R"(                |___/                       )",
    };
    // This escape sequence sets the terminal's foreground color. The sequence after the rule
    // resets it, so the final text line prints in the default color.
    std::string out = "\x1b[38;5;208m";
    for (const char* line : kEmblem) {
        out += line;
        out += '\n';
    }
    out += std::string(48, '-');
    out += "\x1b[0m\n";
    out += "\xF0\x9F\x9B\xA1  Vellgrid ";  // shield emoji
    out += kVersionLabel;
    out += " Active\n";
    return out;
}

}  // namespace vg
