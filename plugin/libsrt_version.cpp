#include "libsrt_version.h"

#include <algorithm>

namespace tavirel::plugin {

namespace {

// The versions whose srt_startup() is no longer counted once libsrt's
// garbage collector runs (Haivision/srt#3098, fixed by #3100 in 1.5.5).
// OBS 31.1.0 shipped one (obsproject/obs-studio#12361), Debian 13 another.
// 1.5.3 had faults of its own but counted its users.
constexpr int faultyVersions[] = {
    0x010504,
};

} // namespace

QString libsrtVersionText(int version)
{
    return QStringLiteral("%1.%2.%3")
        .arg((version >> 16) & 0xff)
        .arg((version >> 8) & 0xff)
        .arg(version & 0xff);
}

bool libsrtClosesEverySource(int version)
{
    const auto end = std::end(faultyVersions);
    return std::find(std::begin(faultyVersions), end, version) != end;
}

int libsrtVersionToReport(const std::vector<int> &versions)
{
    const auto faulty = std::find_if(versions.begin(), versions.end(), &libsrtClosesEverySource);
    if (faulty != versions.end())
        return *faulty;
    return versions.empty() ? 0 : versions.front();
}

} // namespace tavirel::plugin
