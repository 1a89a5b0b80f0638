#pragma once

// A check that holds for every input; the fuzzer reports the input that
// breaks it (abort), with the line of the check.

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                                                  \
    do {                                                                                                       \
        if (!(condition)) {                                                                                    \
            std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #condition);                       \
            std::abort();                                                                                      \
        }                                                                                                      \
    } while (0)
