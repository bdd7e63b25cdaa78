// synth_registers: writes a synthetic national register delivery for development, the demo run
// and the end-to-end tests. Not part of varnak_cli.
#include <charconv>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "platform/cli/cli.hpp"
#include "synth_registers/generator.hpp"

#ifndef SYNTH_REGISTERS_NODE_TOOLS
// Used when the build defines no path. It is relative, so it then works only from a working
// directory that contains tools/node.
#define SYNTH_REGISTERS_NODE_TOOLS "tools/node"
#endif
#ifndef SYNTH_REGISTERS_PARQUET_SCRIPT
#define SYNTH_REGISTERS_PARQUET_SCRIPT "tools/synth_registers/to_parquet.mjs"
#endif

namespace {

using platform::cli::Arg;
using platform::cli::Command;
using platform::cli::ValueKind;
using namespace synth_registers;

// Declares the options that main() reads back by their first name, the one with underscores.
// main() dereferences most values without a check, so an option it reads that way must stay
// required or keep a default.
Command command() {
  Command c;
  c.name = "synth_registers";
  c.about = "Writes synthetic Danish national registers (SAS7BDAT, CSV, Parquet) for development and tests";
  c.arg(Arg::option("out", "out", "DIR")
            .with_kind(ValueKind::Path)
            .make_required()
            .with_help("Output folder; replaced when it holds an earlier output of this program"));
  c.arg(Arg::option("persons", "persons", "N")
            .with_kind(ValueKind::Size)
            .with_defaults({"10000"})
            .with_help("Number of persons, parents and children together"));
  c.arg(Arg::option("years", "years", "FIRST-LAST").with_defaults({"2014-2021"}).with_help("Data years"));
  c.arg(Arg::option("lpr3_from", "lpr3-from", "YEAR")
            .with_kind(ValueKind::I32)
            .with_defaults({"2019"})
            .with_help("First year of LPR3 contacts; earlier years are LPR2"));
  c.arg(Arg::option("seed", "seed", "N")
            .with_kind(ValueKind::Size)
            .with_defaults({"20240601"})
            .with_help("Seed; equal seeds and options give byte-identical files"));
  c.arg(Arg::option("formats", "formats", "LIST")
            .with_choices({"sas7bdat", "csv", "parquet"})
            .with_delimiter(',')
            .with_defaults({"sas7bdat"})
            .with_help("File forms to write"));
  c.arg(Arg::option("sas_encoding", "sas-encoding", "ENCODING")
            .with_choices({"mixed", "utf-8", "windows-1252"})
            .with_defaults({"mixed"})
            .with_help("Character set of the SAS7BDAT files"));
  c.arg(Arg::option("sas_compression", "sas-compression", "COMPRESSION")
            .with_choices({"mixed", "none", "rle"})
            .with_defaults({"mixed"})
            .with_help("Row compression of the SAS7BDAT files"));
  // Apart from "all", each choice must be a name that damage_from_name() knows, because main()
  // dereferences its result. There is no default, so no damaged copies are written unless asked
  // for.
  c.arg(Arg::option("damaged", "damaged", "KINDS")
            .with_choices({"missing-columns", "bad-dates", "blank-ids", "truncated", "inconsistent", "all"})
            .with_delimiter(',')
            .with_help("Also write damaged copies under damaged/<kind>/"));
  c.arg(Arg::option("scd_share", "scd-share", "SHARE")
            .with_kind(ValueKind::F64)
            .with_defaults({"0.03"})
            .with_help("Share of children with a severe chronic disease"));
  c.arg(Arg::option("threads", "threads", "N")
            .with_kind(ValueKind::Size)
            .with_defaults({"0"})
            .with_help("Writer threads (0: one per processor); the output does not depend on it"));
  c.arg(Arg::option("node_tools", "node-tools", "DIR")
            .with_kind(ValueKind::Path)
            .with_defaults({SYNTH_REGISTERS_NODE_TOOLS})
            .with_help("Folder of the pinned Node packages (for Parquet)"));
  c.arg(Arg::flag("quiet", "quiet").with_help("No progress lines"));
  return c;
}

// Splits at the first dash and needs a full number on both sides; a single year is written
// 2020-2020. first and last may already have been changed when the result is false, so the caller
// must not use them then.
bool parse_years(std::string_view text, int& first, int& last) {
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return false;
  auto read = [](std::string_view s, int& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The whole part has to be consumed: in 2014-2021-2022 the second part stops at its dash and
    // is rejected. An empty part fails in from_chars.
    return ec == std::errc() && p == s.data() + s.size() && out >= 1900 && out <= 2100;
  };
  return read(text.substr(0, dash), first) && read(text.substr(dash + 1), last) && first <= last;
}

}  // namespace

int main(int argc, char** argv) {
  const Command cmd = command();
  auto matches = platform::cli::parse_argv(cmd, argc, argv);
  if (!matches) matches.error().exit();
  const auto& m = *matches;

  GeneratorOptions options;
  options.out = *m.value("out");
  options.population.persons = *m.size("persons");
  // Writes straight into the settings. A bad range passes the syntax check of the command line, so
  // it is reported here in the same error style before anything is generated.
  if (!parse_years(*m.value("years"), options.settings.first_year, options.settings.last_year)) {
    platform::cli::make_error(cmd, "synth_registers", platform::cli::ErrorKind::ValueValidation,
                              fmt::format("invalid value '{}' for '--years <FIRST-LAST>': expected two years "
                                          "from 1900 to 2100, the first not after the last",
                                          *m.value("years")))
        .exit();
  }
  options.settings.lpr3_from = *m.i32("lpr3_from");
  options.seed = *m.size("seed");
  options.population.scd_share = *m.f64("scd_share");
  options.threads = static_cast<unsigned>(*m.size("threads"));
  options.node_tools = *m.value("node_tools");
  options.parquet_script = SYNTH_REGISTERS_PARQUET_SCRIPT;
  options.quiet = m.flag("quiet");
  // The options start out with SAS7BDAT in the list; without clearing it, --formats csv would
  // write SAS7BDAT files as well.
  options.forms.clear();
  for (const std::string& f : m.values("formats")) {
    const Form form = f == "csv" ? Form::Csv : f == "parquet" ? Form::Parquet : Form::Sas7bdat;
    // Drops repeats: csv,csv must count once, or two jobs would write the same path at the same
    // time.
    if (std::find(options.forms.begin(), options.forms.end(), form) == options.forms.end())
      options.forms.push_back(form);
  }
  // "mixed" matches neither test and leaves the option unset, which lets the generator choose per
  // file. The compression below works the same way.
  const std::string enc = *m.value("sas_encoding");
  if (enc == "utf-8") options.sas_encoding = TextEncoding::Utf8;
  if (enc == "windows-1252") options.sas_encoding = TextEncoding::Windows1252;
  const std::string comp = *m.value("sas_compression");
  if (comp == "none") options.sas_compression = SasCompression::None;
  if (comp == "rle") options.sas_compression = SasCompression::Rle;
  for (const std::string& d : m.values("damaged")) {
    if (d == "all") {
      // Replaces whatever was collected so far, so bad-dates,all gives each kind once, in the
      // order of kAllDamage. Later names add nothing, hence the break.
      options.damaged.assign(std::begin(kAllDamage), std::end(kAllDamage));
      break;
    }
    const Damage kind = *damage_from_name(d);
    // A repeated kind would plan the same damaged files twice.
    if (std::find(options.damaged.begin(), options.damaged.end(), kind) == options.damaged.end()) {
      options.damaged.push_back(kind);
    }
  }

  auto summary = generate(options);
  if (!summary) {
    // Printed even with --quiet, which silences only progress and summary lines.
    std::fprintf(stderr, "synth_registers: %s\n", summary.error().c_str());
    return 1;
  }
  if (!options.quiet) {
    // The casts match %llu on platforms where std::uint64_t is unsigned long.
    std::fprintf(stderr, "[synth_registers] %llu files, %llu rows for %llu persons in %s\n",
                 static_cast<unsigned long long>(summary->files), static_cast<unsigned long long>(summary->rows),
                 static_cast<unsigned long long>(summary->persons), options.out.string().c_str());
  }
  return 0;
}
