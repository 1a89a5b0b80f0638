/*
 * Answers the platform questions for POSIX systems and lowers the descriptor limit for an object's
 * lifetime.
 */
#include "platform_differences.h"

#include <sys/resource.h>
#include <unistd.h>

DescriptorLimit::DescriptorLimit(int count)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    saved_ = limit.rlim_cur;
    // Only the soft limit is lowered; the hard limit stays, so the destructor can raise it again
    // without privileges.
    limit.rlim_cur = rlim_t(count);
    applied_ = setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

DescriptorLimit::~DescriptorLimit()
{
    if (!applied_)
        return;
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = rlim_t(saved_);
    setrlimit(RLIMIT_NOFILE, &limit);
}

bool receiveBufferUncapped()
{
    return ::geteuid() == 0;
}

quint64 countedBytesOfOversizedDatagram(int length)
{
    return quint64(length);
}

bool udpRefusalsReported()
{
    return true;
}
