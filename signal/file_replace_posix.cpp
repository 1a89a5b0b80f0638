#include "file_replace.h"

#include <cstdio>

namespace file_replace {

bool replace(const std::filesystem::path &from, const std::filesystem::path &to)
{
    return std::rename(from.c_str(), to.c_str()) == 0;
}

} // namespace file_replace
