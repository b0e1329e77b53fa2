// The bench tools take passwords, codes and keys from files, never from the command line.
#pragma once

#include <fstream>
#include <string>

namespace bench {

/// The first line of the file without its line end; empty when it cannot be read.
inline std::string FirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace bench
