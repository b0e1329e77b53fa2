/*
 * Builds the picture one row at a time: for each of the five rows it appends every character's
 * slice of that row, then a newline.
 */
#include "big_digits.h"

namespace Vireo {

namespace {

constexpr int kRows = 5;

// Each digit is four columns wide; rows from top to bottom.
const char* const kGlyphs[10][kRows] = {
    {" ## ", "#  #", "#  #", "#  #", " ## "}, {"  # ", " ## ", "  # ", "  # ", " ###"},
    {"### ", "   #", " ## ", "#   ", "####"}, {"### ", "   #", " ## ", "   #", "### "},
    {"#  #", "#  #", "####", "   #", "   #"}, {"####", "#   ", "### ", "   #", "### "},
    {" ## ", "#   ", "### ", "#  #", " ## "}, {"####", "   #", "  # ", " #  ", " #  "},
    {" ## ", "#  #", " ## ", "#  #", " ## "}, {" ## ", "#  #", " ###", "   #", " ## "},
};

}  // namespace

std::string BigDigits(const std::string& text) {
    std::string out;
    for (int row = 0; row < kRows; ++row) {
        for (char c : text) {
            if (c >= '0' && c <= '9')
                out += kGlyphs[c - '0'][row];
            else
                out += "  ";
            // Each digit takes four columns plus a two-space gap, and any other character takes
            // two columns plus the gap. For "42" the top row is "#  #  ###   ". An empty text
            // gives five empty lines.
            out += "  ";
        }
        out += '\n';
    }
    return out;
}

}  // namespace Vireo
