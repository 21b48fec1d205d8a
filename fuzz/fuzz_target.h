// The entry point every fuzz target defines. libFuzzer calls it with each
// input it tries; replay_main.cc calls it with the inputs kept in the tree,
// so that a normal build replays them as a test. It returns 0, and crashes
// (or lets an unexpected exception escape) on a fault.
#ifndef ZORV_FUZZ_FUZZ_TARGET_H_
#define ZORV_FUZZ_FUZZ_TARGET_H_

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

#endif  // ZORV_FUZZ_FUZZ_TARGET_H_
