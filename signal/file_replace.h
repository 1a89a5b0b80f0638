#pragma once

#include <filesystem>

// Puts a finished file in the place of another in one step of the file
// system: whoever opens the target meanwhile gets the old file or the new
// one, never a mix. Nothing is synced to disk. Free of Qt, so that the
// Windows form runs under wine as it is.
namespace file_replace {

// True when `from` now stands at `to` (which may or may not have existed);
// on false both are as they were, and `from` is the caller's to remove.
bool replace(const std::filesystem::path &from, const std::filesystem::path &to);

} // namespace file_replace
