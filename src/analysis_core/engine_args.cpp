#include "analysis_core/engine_args.hpp"

#include "analysis_core/settings.hpp"
#include "platform/text/text.hpp"
#include "study_config/engine_settings.hpp"

#include <fmt/format.h>

namespace analysis_core {

namespace {

// The last component of a path and where it starts, by the platform's component rules: repeated
// and trailing separators and "." components after the first are ignored; a root, "." or a path
// ending in ".." has none.
struct LastComponent {
  std::string_view name;
  std::string_view parent;  // the text before it, trailing separators removed (root kept)
};

std::optional<LastComponent> last_component(std::string_view p) {
  std::size_t end = p.size();
  while (true) {
    while (end > 0 && p[end - 1] == '/') --end;
    if (end == 0) return std::nullopt;  // empty or root only
    std::size_t start = p.rfind('/', end - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    const std::string_view comp = p.substr(start, end - start);
    if (comp == "." && start > 0) {  // an inner or trailing "." is skipped
      end = start;
      continue;
    }
    if (comp == "." || comp == "..") return std::nullopt;
    std::size_t pend = start;
    while (pend > 1 && p[pend - 1] == '/') --pend;
    if (pend == 1 && p[0] == '/') return LastComponent{comp, p.substr(0, 1)};
    return LastComponent{comp, p.substr(0, pend)};
  }
}

}  // namespace

std::filesystem::path default_analysis_output_dir(const std::filesystem::path& input_dir) {
  const std::string& text = input_dir.native();
  if (auto last = last_component(text); last && platform::text::is_valid_utf8(last->name)) {
    const char* sibling = last->name == "prematch"           ? "analysis"
                          : last->name == "prematch_outputs" ? "analysis_outputs"
                                                             : nullptr;
    if (sibling) return std::filesystem::path(std::string(last->parent)) / sibling;
  }
  return input_dir / "analysis";
}

std::vector<std::string> build_analysis_argv(const std::filesystem::path& input_dir,
                                             const std::filesystem::path& output_dir,
                                             std::span<const std::string> args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 4);
  argv.push_back(study_config::engine_flag(study_config::engine_setting_of<&CliArgs::input_dir>().option));
  argv.push_back(platform::text::utf8_lossy(input_dir.native()));
  argv.push_back(study_config::engine_flag(study_config::engine_setting_of<&CliArgs::output_dir>().option));
  argv.push_back(platform::text::utf8_lossy(output_dir.native()));
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::optional<std::string> find_reserved_analysis_argument(std::span<const std::string> args) {
  // The directory options, hyphenated and as their identifiers: the stage chooses the directories.
  static const std::vector<std::string> reserved = [] {
    std::vector<std::string> names;
    study_config::for_each_engine_setting([&](const auto& row) {
      if constexpr (std::remove_cvref_t<decltype(row)>::value == study_config::EngineValue::Directory) {
        names.push_back(study_config::engine_flag(row.option));
        names.push_back("--" + std::string(row.option));
      }
    });
    return names;
  }();
  for (const auto& arg : args) {
    for (std::string_view name : reserved) {
      if (arg == name || (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=')) {
        return fmt::format(
            "Reserved analysis argument '{}' cannot be forwarded. Use orchestrator options or config for "
            "input/output directories.",
            arg);
      }
    }
  }
  return std::nullopt;
}

}  // namespace analysis_core
