#include "pipeline_runner/typst_plots.hpp"

#include "artifact_registry/artifact_registry.hpp"
#include "ingest_flow/pipeline_steps.hpp"
#include "platform/files/files.hpp"
#include "platform/interrupt/interrupt.hpp"
#include "platform/logging/logging.hpp"
#include "platform/process/process.hpp"
#include "platform/text/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace pipeline_runner {

namespace artifact_names = artifact_registry::names;

namespace fs = std::filesystem;
using study_config::RegisterLoadError;

namespace {

constexpr std::string_view kTarget = "pipeline_runner::typst";

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return out;
}

bool is_layout_directory(const std::string& s) {
  return s == "core" || s == "exports" || s == "optional" || s == "diagnostics" || s == "supplemental";
}

bool blank(std::string_view s) { return platform::text::trim(s).empty(); }

// The path made absolute against the working folder, without "." and ".." components.
fs::path absolute_form(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::absolute(p, ec);
  if (ec) out = p;
  out = out.lexically_normal();
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

bool lies_in(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// The deepest folder that holds every path (absolute forms); empty when there is none (paths on
// different drives).
fs::path common_ancestor(const std::vector<fs::path>& paths) {
  if (paths.empty()) return {};
  fs::path common = paths.front().parent_path();
  for (const auto& p : paths) {
    while (!common.empty() && !lies_in(p, common)) {
      const fs::path up = common.parent_path();
      common = up == common ? fs::path() : up;
    }
  }
  return common;
}

// What a template's kind (its path, in any letter case) reads that must be there before the
// compiler starts: the love plot's table, or the first three descriptive tables.
enum class TemplateKind : std::uint8_t { love_plot, descriptive, other };
// The descriptive kind reads the first three tables of the plan: annual, components, agebands.
constexpr std::size_t kDescriptiveInputsNeeded = 3;

TemplateKind template_kind(std::string_view template_path) {
  const std::string kind = lower_ascii(template_path);
  if (kind.find("matching_love_plot") != std::string::npos) return TemplateKind::love_plot;
  if (kind.find("descriptive") != std::string::npos) return TemplateKind::descriptive;
  return TemplateKind::other;
}

}  // namespace

fs::path resolve_typst_input(const std::optional<std::string>& configured, const fs::path& output_dir,
                             std::string_view default_relative) {
  const fs::path candidate = configured ? fs::path(*configured) : fs::path(std::string(default_relative));
  if (candidate.is_absolute()) return candidate;
  const fs::path joined = output_dir / candidate;
  if (path_exists(joined)) return joined;

  std::vector<std::string> parts;
  for (const auto& c : candidate) parts.push_back(c.string());
  if (parts.size() >= 2 && is_layout_directory(parts[0])) {
    std::vector<fs::path> alternatives;
    if (parts.size() == 2) {
      alternatives.push_back(output_dir / parts[0] / "default" / parts[1]);
      alternatives.push_back(output_dir / parts[0] / "profiles" / "default" / parts[1]);
    } else if (parts[1] != "profiles") {
      fs::path p = output_dir / parts[0] / "profiles";
      for (std::size_t i = 1; i < parts.size(); ++i) p /= parts[i];
      alternatives.push_back(std::move(p));
    }
    for (const auto& alt : alternatives) {
      if (path_exists(alt)) return alt;
    }
  }
  return joined;
}

std::optional<TypstPlan> plan_typst_plots(const study_config::PipelineConfig& config, const fs::path& output_dir) {
  if (!config.report.typst || !config.report.typst->enabled) return std::nullopt;
  const auto& typst = *config.report.typst;
  const std::string cohort = typst.cohort.value_or("full");
  const std::int32_t year = typst.snapshot_year          ? *typst.snapshot_year
                            : config.study.data_end_year ? *config.study.data_end_year
                                                         : 2020;

  using artifact_registry::ArtifactLayout;
  const std::string label = study_config::analysis_variant_label(config);
  const auto scoped = [&](std::string_view file) {
    return artifact_registry::scoped_artifact_path(ArtifactLayout::exports, label, file);
  };
  const auto descriptive = [&](std::string_view stem) {
    return scoped(artifact_registry::format_file_name(stem, "csv"));
  };
  const study_config::TypstInputConfig no_inputs;
  const auto& configured = typst.inputs ? *typst.inputs : no_inputs;
  const std::array<std::tuple<std::string_view, const std::optional<std::string>*, std::string>, 7> table{{
      {"annual", &configured.annual, descriptive("descriptive_annual_by_scd")},
      {"components", &configured.components, descriptive("descriptive_component_by_scd")},
      {"agebands", &configured.agebands, descriptive("descriptive_ageband_by_scd")},
      {"gaps", &configured.gaps, descriptive("descriptive_gap_by_scd")},
      {"annual_sex", &configured.annual_sex, descriptive("descriptive_annual_sex_by_scd")},
      {"component_gaps", &configured.component_gaps, descriptive("descriptive_component_gap_by_scd")},
      {"love_plot", &configured.love_plot, scoped(artifact_names::kMatchingLovePlotCsv)},
  }};

  TypstPlan plan;
  std::vector<bool> configured_input;
  for (const auto& [name, value, default_path] : table) {
    plan.inputs.emplace_back(std::string(name), resolve_typst_input(*value, output_dir, default_path));
    configured_input.push_back(value->has_value());
  }

  // The template's kind decides which inputs must exist before the compiler starts.
  const TemplateKind kind = template_kind(typst.template_path);
  const auto input = [&](std::size_t i) -> const fs::path& { return plan.inputs[i].second; };
  if (kind == TemplateKind::love_plot && !path_exists(input(6))) {
    plan.check_failure =
        "typst matching love plot template requires matching_love_plot.csv; enable report.formats = [\"csv\", ...] or "
        "provide report.typst.inputs.love_plot";
    plan.missing.push_back(input(6));
  } else if (kind == TemplateKind::descriptive) {
    for (std::size_t i = 0; i < kDescriptiveInputsNeeded; ++i) {
      if (!path_exists(input(i))) plan.missing.push_back(input(i));
    }
    if (!plan.missing.empty()) {
      plan.check_failure =
          "typst rendering requires descriptive CSV outputs; enable report.formats = [\"csv\", ...] or provide "
          "explicit "
          "input paths";
    }
  }

  plan.output = typst.output_path
                    ? resolve_typst_input(typst.output_path, output_dir, artifact_names::kDescriptivePlotsPdf)
                    : artifact_registry::artifact_output_path(output_dir, artifact_names::kDescriptivePlotsPdf);

  plan.args = {"compile", typst.template_path, plan.output.string()};
  // The compiler reads files only below its root, and the template reads its inputs from the
  // root. The root is root_dir when the template and every input lie in it, else the nearest
  // folder that holds them all; the inputs are passed relative to it, so that any output folder,
  // absolute or relative, renders.
  std::vector<bool> passed;
  std::vector<fs::path> placed = {absolute_form(typst.template_path)};
  for (std::size_t i = 0; i < plan.inputs.size(); ++i) {
    // A table of the run's own that this run did not write (no love plot without exposed
    // children, for one) comes as an empty value, so that the template leaves its page out: the
    // compiler stops at a file that is not there. A configured input is always passed.
    passed.push_back(configured_input[i] || path_exists(plan.inputs[i].second));
    if (passed.back()) placed.push_back(absolute_form(plan.inputs[i].second));
  }
  const bool configured_root = typst.root_dir && !blank(*typst.root_dir);
  fs::path root = configured_root ? absolute_form(*typst.root_dir) : fs::path();
  const bool root_holds_all =
      configured_root && std::ranges::all_of(placed, [&](const fs::path& p) { return lies_in(p, root); });
  if (!root_holds_all) root = common_ancestor(placed);
  for (std::size_t i = 0; i < plan.inputs.size(); ++i) {
    const auto& [name, path] = plan.inputs[i];
    std::string value;
    if (passed[i]) value = root.empty() ? path.string() : absolute_form(path).lexically_relative(root).string();
    plan.args.emplace_back("--input");
    plan.args.push_back(fmt::format("{}={}", name, value));
  }
  plan.args.emplace_back("--input");
  plan.args.push_back("cohort=" + cohort);
  plan.args.emplace_back("--input");
  plan.args.push_back(fmt::format("year={}", year));
  // The plots are released as they are: the template hides counts at or below this.
  plan.args.emplace_back("--input");
  plan.args.push_back(fmt::format("min_cell_count={}", config.report.dst_export.min_cell_count));
  if (root_holds_all) {
    plan.args.emplace_back("--root");
    plan.args.push_back(*typst.root_dir);
  } else if (!root.empty()) {
    plan.args.emplace_back("--root");
    plan.args.push_back(root.string());
  } else if (configured_root) {
    plan.args.emplace_back("--root");
    plan.args.push_back(*typst.root_dir);
  }
  // One option per folder: a joined list would be a single path that does not exist.
  if (typst.font_paths) {
    for (const auto& folder : *typst.font_paths) {
      if (blank(folder)) continue;
      plan.args.emplace_back("--font-path");
      plan.args.push_back(folder);
    }
  }
  return plan;
}

std::optional<std::string> typst_formats_problem(const study_config::PipelineConfig& config) {
  if (!config.report.typst || !config.report.typst->enabled) return std::nullopt;
  if (template_kind(config.report.typst->template_path) != TemplateKind::descriptive) return std::nullopt;
  const auto& formats = config.report.formats;
  if (std::ranges::find(formats, study_config::ReportFormat::Csv) != formats.end()) return std::nullopt;
  const auto& inputs = config.report.typst->inputs;
  const bool named = inputs && inputs->annual && inputs->components && inputs->agebands;
  if (named) return std::nullopt;
  return std::string(
      "invalid config for report.formats: the Typst plots of report.typst read the descriptive tables, which are "
      "written only with \"csv\" among the formats; add \"csv\" to report.formats, or name the tables in "
      "report.typst.inputs (annual, components, agebands)");
}

std::expected<void, RegisterLoadError> render_typst_plots(const study_config::PipelineConfig& config,
                                                          const fs::path& output_dir,
                                                          TypstMissingInputs missing_inputs) {
  auto plan = plan_typst_plots(config, output_dir);
  if (!plan) {
    // Plots off: one an earlier run (perhaps one that did not finish) rendered must not be taken
    // for this run's.
    ingest_flow::remove_owned_output(output_dir,
                                     artifact_registry::layout_relative_path(artifact_names::kDescriptivePlotsPdf));
    return {};
  }
  if (plan->check_failure) {
    if (missing_inputs == TypstMissingInputs::fail)
      return std::unexpected(RegisterLoadError::io_other(*plan->check_failure));
    std::string names;
    for (const auto& p : plan->missing) names += (names.empty() ? "" : ", ") + p.string();
    platform::logging::warn(
        kTarget, "Typst plots skipped: this stage does not write the tables the template reads (missing: {})", names);
    return {};
  }
  {
    std::error_code ec;
    const fs::path parent = plan->output.parent_path();
    if (!parent.empty()) fs::create_directories(parent, ec);
    if (ec) return std::unexpected(RegisterLoadError::on_file(platform::files::FileOperation::create, parent, ec));
  }
  // The compiler may write its document in place: whatever stands at the target (an earlier run's
  // document, a link or a second name of another file planted there) goes first, so that it
  // writes a file of its own.
  {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(plan->output, ec);
    if (!ec && fs::exists(st) && !fs::is_directory(st)) {
      if (auto gone = platform::files::remove_file_if_exists(plan->output); !gone) {
        return std::unexpected(
            RegisterLoadError::on_file(platform::files::FileOperation::remove, plan->output, gone.error()));
      }
    }
  }
  // A stop request ends the compiler too; the stage then reports the interruption.
  auto status =
      platform::process::run_and_wait("typst", plan->args, [] { return platform::interrupt::interrupt_signal() != 0; });
  if (auto stop = RegisterLoadError::if_interrupted()) return std::unexpected(std::move(*stop));
  if (!status) {
    return std::unexpected(RegisterLoadError::io_other(
        "failed to start typst: " + platform::files::IoError::from_error_code(status.error()).message));
  }
  if (!status->success()) {
    return std::unexpected(RegisterLoadError::io_other("typst compile failed with status: " +
                                                       platform::process::exit_status_text(*status)));
  }
  return {};
}

}  // namespace pipeline_runner
