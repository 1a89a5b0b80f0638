/*
 * Finds what a thread has cost by parsing its stat file under /proc, keyed by the kernel thread id
 * that the second function returns.
 */
#include "bench_clock.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace bench {

ThreadTimes threadTimes(pid_t thread)
{
    std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string line;
    std::getline(file, line);
    // The name in brackets may hold spaces; fields count from after it.
    const auto close = line.rfind(')');
    // A thread that is gone leaves the line empty; both counts are then zero.
    if (close == std::string::npos)
        return {};
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    ThreadTimes times;
    // The id and the bracketed name are fields 1 and 2, so counting resumes at 3.
    for (int index = 3; fields >> field; ++index) {
        if (index == 14)
            times.userTicks = std::stoll(field);
        if (index == 15) {
            times.systemTicks = std::stoll(field);
            break;
        }
    }
    return times;
}

pid_t currentThreadId()
{
    return pid_t(::syscall(SYS_gettid));
}

} // namespace bench
