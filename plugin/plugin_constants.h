#pragma once

// Fixed names the module hands to OBS.

namespace tavirel::plugin {

inline constexpr const char *moduleDescription = "Native Tavirel SRTLA receiver integration for OBS Studio";
inline constexpr const char *defaultLocale = "de-DE";
inline constexpr const char *dockId = "tavirel-srtla-dock";
inline constexpr const char *dockTitle = "Tavirel SRTLA Receiver";

} // namespace tavirel::plugin
