// Overflows a signed int on an input that starts with "UB!!". The fuzz build must stop on it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size >= 4 && std::memcmp(data, "UB!!", 4) == 0) {
        volatile int big = std::numeric_limits<int>::max();
        volatile int sum = big + static_cast<int>(size);
        (void)sum;
    }
    return 0;
}
