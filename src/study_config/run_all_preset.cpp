// The built-in configuration of `run-all` for the research server.
#include "study_config/paths.hpp"
#include "study_config/run_all.hpp"

#include "platform/text/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>

namespace study_config {

namespace {

// These four values apply only when the matching environment variable is unset or blank. They are
// written with forward slashes, as the pattern builder would turn them anyway.
constexpr std::string_view kDefaultPopcRoot = "E:/rawdata/604391/Grunddata/202505/POPC";
constexpr std::string_view kDefaultExternalRoot = "E:/rawdata/604391/Eksterne data/202505";
constexpr std::string_view kDefaultPrematchOutput = "E:/workdata/604391/varnak/outputs/prematch";
constexpr std::string_view kDefaultAnalysisOutput = "E:/workdata/604391/varnak/outputs/analysis";

// For a TOML basic string: backslashes doubled, then double quotes escaped.
std::string toml_escape(std::string_view s) {
  // E:\data becomes E:\\data, which a TOML reader turns back into E:\data. Escaping must happen
  // exactly once, since a second pass would double the backslashes again.
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else
      out.push_back(c);
  }
  return out;
}

// Pattern pairs of one register. Registers whose name begins another register's name
// (DOD/DODSAARS, KONTAKT/KONTAKTER, DIAGNOSE/DIAGNOSER) exclude the longer name's next letter
// and add the bare name, so that no pattern takes in another register's files.
std::string register_patterns(std::string_view first, std::string_view second,
                              std::initializer_list<std::string_view> patterns) {
  // Each pattern is expanded over both roots before the next one: roots a and b with patterns P
  // and Q give "a/P;b/P;a/Q;b/Q".
  std::string out;
  for (const auto pattern : patterns) {
    if (!out.empty()) out.push_back(';');
    out += build_root_pattern_pair(first, second, pattern);
  }
  return out;
}

}  // namespace

std::string env_var_or_default(const char* name, std::string_view fallback) {
  if (const auto v = env_text(name)) {
    // The view points into the text held by v, so it is copied into a new string before v goes out
    // of scope.
    const std::string_view t = platform::text::trim(*v);
    if (!t.empty()) return std::string(t);
  }
  return std::string(fallback);
}

std::string build_root_pattern_pair(std::string_view first_root, std::string_view second_root,
                                    std::string_view pattern) {
  const auto one = [&](std::string_view root) {
    std::string s = fmt::format("{}/{}", root, pattern);
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
  };
  return one(first_root) + ";" + one(second_root);
}

std::string build_default_preset() {
  const std::string popc = env_var_or_default("VARNAK_POPC_ROOT", kDefaultPopcRoot);
  const std::string external = env_var_or_default("VARNAK_EXTERNAL_ROOT", kDefaultExternalRoot);
  const std::string prematch_out = env_var_or_default("VARNAK_PREMATCH_OUTPUT_DIR", kDefaultPrematchOutput);
  const std::string analysis_out = env_var_or_default("VARNAK_ANALYSIS_OUTPUT_DIR", kDefaultAnalysisOutput);

  // The result is already escaped and goes to key as it is. The backslashes are gone by then, so
  // only double quotes in a root can still need escaping.
  const auto pair = [&](std::initializer_list<std::string_view> patterns) {
    return toml_escape(register_patterns(popc, external, patterns));
  };
  const std::string bef = pair({"*BEF*.sas7bdat"});
  const std::string vnds = pair({"*VNDS*.sas7bdat"});
  // The first pattern needs a character other than S after DOD, so it takes DOD2020.sas7bdat and
  // refuses DODSAARS2020.sas7bdat. A name ending in DOD.sas7bdat has no such character before the
  // extension and needs the second pattern.
  const std::string dod = pair({"*DOD[!S]*.sas7bdat", "*DOD.sas7bdat"});
  const std::string dodsaars = pair({"*DODSAARS*.sas7bdat"});
  const std::string dodsaasg = pair({"*DODSAASG*.sas7bdat"});
  const std::string akm = pair({"*AKM*.sas7bdat"});
  const std::string uddf = pair({"*UDDF*.sas7bdat"});
  const std::string mfr = pair({"*MFR*.sas7bdat"});
  const std::string lpr_adm = pair({"*LPR*ADM*.sas7bdat"});
  const std::string lpr_bes = pair({"*LPR*BES*.sas7bdat"});
  const std::string lpr_diag = pair({"*LPR*DIAG*.sas7bdat"});
  const std::string kontakter = pair({"*KONTAKTER*.sas7bdat"});
  // KONTAKT2020.sas7bdat matches here, while KONTAKTER2020.sas7bdat is left to the kontakter
  // pattern above.
  const std::string kontakt = pair({"*KONTAKT[!E]*.sas7bdat", "*KONTAKT.sas7bdat"});
  const std::string diagnoser = pair({"*DIAGNOSER*.sas7bdat"});
  // The same split as for KONTAKT: an R after DIAGNOSE belongs to the diagnoser pattern.
  const std::string diagnose = pair({"*DIAGNOSE[!R]*.sas7bdat", "*DIAGNOSE.sas7bdat"});
  const std::string lmdb = pair({"*LMDB*.sas7bdat"});
  const std::string hospital_drugs = pair({"*INDBERETNINGMEDPRIS*.sas7bdat"});
  const std::string sssy = pair({"*SSSY*.sas7bdat"});
  const std::string sysi = pair({"*SYSI*.sas7bdat"});

  std::string t;
  // Only saves reallocations; a longer text still grows as needed.
  t.reserve(8192);
  const auto line = [&t](std::string_view s) {
    t += s;
    t.push_back('\n');
  };
  // Puts the value between quotes without escaping it, so a caller with free text must run
  // toml_escape first. The plain literals passed below hold no backslash or quote.
  const auto key = [&](std::string_view k, std::string_view escaped_value) {
    line(fmt::format("{} = \"{}\"", k, escaped_value));
  };
  // In TOML a key belongs to the last table header above it, so the order of the lines from here
  // on decides which table each key lands in.
  line("[study]");
  key("name", "varnak");
  line("");
  line("base_paths = [");
  // The root is escaped but keeps its own separators, unlike the patterns: E:\raw reads back here
  // as E:\raw, and as E:/raw inside the source paths.
  line(fmt::format("  \"{}\",", toml_escape(popc)));
  line(fmt::format("  \"{}\",", toml_escape(external)));
  line("]");
  line("");
  line("[pipeline]");
  key("cohort_source", "build");
  line("steps = [\"cohort\"]");
  line("resume_from_manifest = true");
  line("");
  line("[cohort]");
  line("baseline_years = 5");
  line("require_full_baseline = false");
  line("");
  line("[cohort.bef]");
  key("source_path", bef);
  line("");
  line("[cohort.vnds]");
  key("source_path", vnds);
  line("immigration_codes = [\"I\"]");
  line("emigration_codes = [\"U\"]");
  line("allow_reentry = true");
  // The first entry spells out the pair type because the element type of the list is deduced from
  // it; the bare braces after it cannot supply one. The pointers refer to the strings built above,
  // which outlive the loop.
  for (const auto& [table, value] : {std::pair<std::string_view, const std::string*>{"dod", &dod},
                                     {"dodsaars", &dodsaars},
                                     {"dodsaasg", &dodsaasg},
                                     {"akm", &akm},
                                     {"uddf", &uddf},
                                     {"mfr", &mfr}}) {
    line("");
    // The table name is inserted unquoted, so it must stay a valid bare TOML key: letters, digits,
    // underscores and dashes.
    line(fmt::format("[cohort.{}]", table));
    key("source_path", *value);
  }
  line("");
  line("[components.lpr]");
  key("lpr2_admissions_path", lpr_adm);
  key("lpr2_visits_path", lpr_bes);
  key("lpr2_diagnoses_path", lpr_diag);
  key("lpr3_kontakter_path", kontakter);
  key("lpr3_kontakt_path", kontakt);
  key("lpr3_diagnoser_path", diagnoser);
  key("lpr3_diagnose_path", diagnose);
  key("scd_primary_source", "contact");
  line("scd_allow_outpatient = true");
  line("");
  line("[components.prescriptions]");
  key("source_path", lmdb);
  line("atc_levels = [1, 3]");
  line("emit_cost_placeholder = true");
  line("");
  line("[components.hospital_drugs]");
  key("source_path", hospital_drugs);
  line("");
  line("[components.primary_sector]");
  key("sssy_path", sssy);
  key("sysi_path", sysi);
  line("ssko_qc_only = true");
  line("");
  line("[components.proxy]");
  line("enabled = true");
  line("include_raw_metrics = false");
  line("");
  line("[report]");
  // The output folders do not pass through pair, so they are escaped here. Their backslashes are
  // kept and doubled, not turned into forward slashes.
  key("output_dir", toml_escape(prematch_out));
  line("formats = [\"csv\", \"md\"]");
  line("");
  line("[report.dst_export]");
  line("enabled = true");
  key("output_dir", "handoff/dst");
  line("");
  line("[analysis]");
  // Belongs to the [analysis] header just above; a new key for another table must go before that
  // header.
  key("output_dir", toml_escape(analysis_out));
  return t;
}

}  // namespace study_config
