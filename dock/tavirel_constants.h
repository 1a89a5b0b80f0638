#pragma once

#include "tavirel_version.h"

// Names shared by the dock, the media source and the signal file.
namespace tavirel {

inline constexpr const char *pluginVersion = TAVIREL_VERSION;
inline constexpr const char *sourceName = "Tavirel SRTLA";

} // namespace tavirel
