#pragma once

namespace bench {

// What the machine's kernel charges, to read the relays' figures against:
// a bare system call, and sending and receiving one test datagram over
// loopback from a single thread (no wake-ups involved).
struct MachineCalibration
{
    double syscallNs = 0;
    double loopbackSendNs = 0;
    double loopbackReceiveNs = 0;
};

MachineCalibration calibrateMachine();

} // namespace bench
