#include "file_replace.h"

#include <windows.h>

namespace file_replace {

bool replace(const std::filesystem::path &from, const std::filesystem::path &to)
{
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of
    // copying in steps a reader could see; without MOVEFILE_WRITE_THROUGH it
    // does not wait for the disk.
    return MoveFileExW(std::filesystem::path(from).make_preferred().c_str(),
                       std::filesystem::path(to).make_preferred().c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

} // namespace file_replace
