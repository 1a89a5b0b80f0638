#include "process_limits.h"

// Windows limits sockets by memory, not by a per-process count.
DescriptorLimit::DescriptorLimit(int) {}

DescriptorLimit::~DescriptorLimit() = default;

bool receiveBufferUncapped()
{
    return true;
}
