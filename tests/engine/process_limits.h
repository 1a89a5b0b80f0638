#pragma once

// What a test may change or assume about this process's limits, where the
// operating systems differ.

// Lowers the process's descriptor limit to `count` until the object goes.
// applied() is false where the system sets no such per-process limit.
class DescriptorLimit
{
public:
    explicit DescriptorLimit(int count);
    ~DescriptorLimit();
    DescriptorLimit(const DescriptorLimit &) = delete;
    DescriptorLimit &operator=(const DescriptorLimit &) = delete;

    bool applied() const { return applied_; }

private:
    unsigned long long saved_ = 0;
    bool applied_ = false;
};

// True when this process is granted any receive buffer it asks for: Linux caps
// an unprivileged one at the system's maximum, Windows caps none.
bool receiveBufferUncapped();
