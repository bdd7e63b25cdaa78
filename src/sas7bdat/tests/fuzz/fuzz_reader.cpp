// libFuzzer target: any bytes through open, metadata, projection and a full row walk.
// Build: cmake -B build-fuzz -DVARNAK_FUZZ=ON && cmake --build build-fuzz --target sas7bdat_fuzz
#include "walk.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    sas7bdat::set_sas_warning_sink([](std::string_view, void*) {}, nullptr);
    return true;
  }();
  (void)quiet;
  sas_walk::walk_bytes(std::vector<std::uint8_t>(data, data + size), 200'000);
  return 0;
}
