// Edge coverage for libFuzzer from GCC's -fsanitize-coverage=trace-pc: libFuzzer no longer
// reads that instrumentation itself, so each call bumps an 8-bit counter chosen by the calling
// address, in a counter table registered with libFuzzer like clang's inline counters. (The
// project needs g++ for std::expected; clang 14's library support lacks it.)
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);
extern "C" void __sanitizer_cov_pcs_init(const std::uintptr_t* start, const std::uintptr_t* stop);

namespace {

constexpr std::size_t k_counters = std::size_t{1} << 16;
std::uint8_t g_counters[k_counters];
std::uintptr_t g_pcs[2 * k_counters];  // one (pc, flags) pair per counter

__attribute__((constructor)) void register_counters() {
  for (std::size_t i = 0; i < k_counters; ++i) {
    g_pcs[2 * i] = 0x10000 + i;
    g_pcs[2 * i + 1] = 0;
  }
  __sanitizer_cov_8bit_counters_init(g_counters, g_counters + k_counters);
  __sanitizer_cov_pcs_init(g_pcs, g_pcs + 2 * k_counters);
}

}  // namespace

extern "C" __attribute__((no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  ++g_counters[(pc ^ (pc >> 15)) & (k_counters - 1)];
}

// GCC also reports floating-point comparisons, which libFuzzer has no use for.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
