// Linked into the test programs that read the shared fixtures: without that folder they stop
// before any test runs, with one line naming it, instead of failing inside a directory walk.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

const bool shared_dir_present = [] {
  const char* env = std::getenv("VARNAK_SHARED_DIR");
  const std::filesystem::path dir = env != nullptr && *env != '\0' ? env : VARNAK_SHARED_DIR;
  std::error_code ec;
  if (!std::filesystem::is_directory(dir / "fixtures", ec)) {
    std::fprintf(stderr, "shared fixtures folder not found: %s (expected beside the checkout)\n",
                 (dir / "fixtures").c_str());
    std::exit(1);
  }
  return true;
}();

}  // namespace
