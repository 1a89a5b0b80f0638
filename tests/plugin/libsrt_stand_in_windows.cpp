// A libsrt of the test's own for the Windows finder: the one function it
// asks a module for, with the version of the faulty libsrt OBS 31.1.0
// shipped.

extern "C" __declspec(dllexport) int srt_getversion()
{
    return 0x010504;
}
