/*
 * Builds, writes, reads and updates the JSON manifests of the prematch and analysis stages. A
 * context with a status, failure and execution becomes a record, which serialize_manifest turns
 * into text and write_json_file writes atomically; reading goes the other way through tables of
 * json::Field that store into the record. Both kinds share the envelope and a few keys, handled by
 * common templates, so a new key has to be added to the record, the writer and the reader table
 * alike. A finished prematch manifest also stamps its tables, which changed_handoff_table later
 * compares with the files on disk.
 */
#include "orchestrator_core/manifests.hpp"

#include "platform/files/drive_path.hpp"
#include "platform/files/files.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

namespace orchestrator_core {

namespace json = platform::json;
using ojson = nlohmann::ordered_json;

namespace {

// ---------------------------------------------------------------- writing the records

ojson opt_text(const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); }
// An unset number is written as null rather than left out, so the manifest has the same keys in
// every status.
ojson opt_u64(const std::optional<std::uint64_t>& v) { return v ? ojson(*v) : ojson(nullptr); }

// The reader accepts only the names in kKindNames for `kind`, so the text written here has to be
// one of them.
ojson failure_json(const StageFailure& f) {
  ojson j = ojson::object();
  j["kind"] = std::string(stage_failure_kind_text(f.kind));
  j["message"] = f.message;
  return j;
}

// Values not known yet, such as the completion time of a running stage, appear as null. The
// ordered JSON type keeps the keys in the order they are assigned here.
ojson execution_json(const StageExecutionMetadata& m) {
  ojson j = ojson::object();
  j["started_unix_seconds"] = opt_u64(m.started_unix_seconds);
  j["completed_unix_seconds"] = opt_u64(m.completed_unix_seconds);
  j["duration_ms"] = opt_u64(m.duration_ms);
  j["attempts"] = opt_u64(m.attempts);
  j["max_retries"] = opt_u64(m.max_retries);
  j["retry_backoff_ms"] = opt_u64(m.retry_backoff_ms);
  j["total_allowed_attempts"] = opt_u64(m.total_allowed_attempts);
  return j;
}

ojson host_json(const HostMetadata& h) {
  ojson j = ojson::object();
  j["hostname"] = opt_text(h.hostname);
  j["os"] = h.os;
  j["arch"] = h.arch;
  return j;
}

// Null and an empty list say different things: null means that no stamps were taken, an empty list
// that they were taken and no table was found.
ojson stamps_json(const std::optional<std::vector<HandoffTableStamp>>& stamps) {
  if (!stamps) return ojson(nullptr);
  ojson list = ojson::array();
  for (const HandoffTableStamp& s : *stamps) {
    ojson j = ojson::object();
    j["path"] = s.path;
    j["size_bytes"] = s.size_bytes;
    j["modified_unix_nanos"] = opt_u64(s.modified_unix_nanos);
    list.push_back(std::move(j));
  }
  return list;
}

// Written as one object from setting key to digest, in the order of the vector. Keys should be
// unique: a repeated key would overwrite the earlier digest.
ojson settings_json(const std::optional<std::vector<SettingStamp>>& settings) {
  if (!settings) return ojson(nullptr);
  ojson object = ojson::object();
  for (const SettingStamp& s : *settings) object[s.key] = s.sha256;
  return object;
}

// The envelope is not nested: its keys stand at the top level behind the manifest's own, so no
// manifest may use one of these names for itself.
void append_envelope(ojson& j, const StageManifestEnvelope& e) {
  j["manifest_schema_version"] = e.manifest_schema_version;
  j["orchestrator_version"] = e.orchestrator_version;
  j["status"] = std::string(stage_status_text(e.status));
  j["error"] = e.error ? failure_json(*e.error) : ojson(nullptr);
  j["execution"] = execution_json(e.execution);
  j["host"] = e.host ? host_json(*e.host) : ojson(nullptr);
}

// ---------------------------------------------------------------- reading the records

constexpr std::string_view kStatusNames[] = {"running", "completed", "failed"};
// The position in the list is the enumerator's value, because read_kind casts the index. A new
// kind must take the same place here as in StageFailureKind; the same holds for kStatusNames and
// StageStatus.
constexpr std::string_view kKindNames[] = {"config", "validation", "io", "execution", "external", "internal"};

// A name that is not in the list is an error and not a default, so a manifest with an unknown
// status does not parse.
std::expected<StageStatus, std::string> read_status(const json::Value& v) {
  auto i = json::read_variant(v, kStatusNames, "StageStatus");
  if (!i) return std::unexpected(i.error());
  return static_cast<StageStatus>(*i);
}

std::expected<StageFailureKind, std::string> read_kind(const json::Value& v) {
  auto i = json::read_variant(v, kKindNames, "StageFailureKind");
  if (!i) return std::unexpected(i.error());
  return static_cast<StageFailureKind>(*i);
}

// The first bad entry fails the whole list; no partial list is returned.
std::expected<std::vector<HandoffTableStamp>, std::string> read_stamps(const json::Value& v) {
  if (v.kind != json::Kind::Array) return std::unexpected(json::invalid_type(v, "a sequence"));
  std::vector<HandoffTableStamp> out;
  for (const json::Value& item : v.items) {
    HandoffTableStamp s;
    // Rebuilt for each entry, since the setters are bound to this round's `s`. Only the
    // modification time may be missing, as stamp_handoff_tables leaves it unset for some files.
    const json::Field fields[] = {
        {"path", true, json::store(s.path, json::read_string)},
        {"size_bytes", true, json::store(s.size_bytes, json::read_u64)},
        {"modified_unix_nanos", false, json::store_optional(s.modified_unix_nanos, json::read_u64)},
    };
    if (auto err = json::read_record(item, "HandoffTableStamp", fields)) return std::unexpected(*err);
    out.push_back(std::move(s));
  }
  return out;
}

std::expected<std::vector<SettingStamp>, std::string> read_settings(const json::Value& v) {
  if (v.kind != json::Kind::Object) return std::unexpected(json::invalid_type(v, "a map"));
  std::vector<SettingStamp> out;
  for (const json::Member& m : v.members) {
    // A key given twice is refused, because it would be unclear which digest counts. The scan
    // compares each key with all earlier ones, which suits a short list of settings.
    for (const SettingStamp& seen : out) {
      if (seen.key == m.key) return std::unexpected(fmt::format("duplicate field `{}`", m.key));
    }
    auto digest = json::read_string(m.value);
    if (!digest) return std::unexpected(std::move(digest.error()));
    out.push_back({m.key, std::move(*digest)});
  }
  return out;
}

// Both keys are required: a failure without its kind or its message makes the manifest unreadable.
std::expected<StageFailure, std::string> read_failure(const json::Value& v) {
  StageFailure f;
  const json::Field fields[] = {
      {"kind", true, json::store(f.kind, read_kind)},
      {"message", true, json::store(f.message, json::read_string)},
  };
  if (auto err = json::read_record(v, "StageFailure", fields)) return std::unexpected(*err);
  return f;
}

// No key is required, so an execution record with any part of its numbers can be read; what is
// missing stays unset.
std::expected<StageExecutionMetadata, std::string> read_execution(const json::Value& v) {
  StageExecutionMetadata m;
  const json::Field fields[] = {
      {"started_unix_seconds", false, json::store_optional(m.started_unix_seconds, json::read_u64)},
      {"completed_unix_seconds", false, json::store_optional(m.completed_unix_seconds, json::read_u64)},
      {"duration_ms", false, json::store_optional(m.duration_ms, json::read_u64)},
      {"attempts", false, json::store_optional(m.attempts, json::read_u64)},
      {"max_retries", false, json::store_optional(m.max_retries, json::read_u64)},
      {"retry_backoff_ms", false, json::store_optional(m.retry_backoff_ms, json::read_u64)},
      {"total_allowed_attempts", false, json::store_optional(m.total_allowed_attempts, json::read_u64)},
  };
  if (auto err = json::read_record(v, "StageExecutionMetadata", fields)) return std::unexpected(*err);
  return m;
}

// The host name alone may be missing, matching the writer, which gives null for it when it is not
// known.
std::expected<HostMetadata, std::string> read_host(const json::Value& v) {
  HostMetadata h;
  const json::Field fields[] = {
      {"hostname", false, json::store_optional(h.hostname, json::read_string)},
      {"os", true, json::store(h.os, json::read_string)},
      {"arch", true, json::store(h.arch, json::read_string)},
  };
  if (auto err = json::read_record(v, "HostMetadata", fields)) return std::unexpected(*err);
  return h;
}

// The envelope's keys, appended after a manifest's own.
void envelope_fields(std::vector<json::Field>& fields, StageManifestEnvelope& e) {
  // The setters are bound to `e`, so the envelope must outlive `fields` and must not move before
  // the record has been read.
  fields.push_back({"manifest_schema_version", true, json::store(e.manifest_schema_version, json::read_u32)});
  fields.push_back({"orchestrator_version", true, json::store(e.orchestrator_version, json::read_string)});
  fields.push_back({"status", true, json::store(e.status, read_status)});
  // May be absent, because only a failed stage records an error; the writer gives null in the
  // other states.
  fields.push_back({"error", false, json::store_optional(e.error, read_failure)});
  // An absent execution reads as the empty record; null is a type error.
  fields.push_back({"execution", false, json::store(e.execution, read_execution)});
  fields.push_back({"host", false, json::store_optional(e.host, read_host)});
}

std::string os_error(const std::error_code& ec) { return platform::text::os_error_text(ec); }

// Returns the error text, or nothing on success, the reverse of the std::expected functions around
// it. The atomic write keeps a reader from seeing a half-written manifest.
template <typename Manifest>
std::optional<std::string> write_json_file(const std::filesystem::path& path, const Manifest& manifest) {
  const std::string bytes = serialize_manifest(manifest);
  if (auto r = platform::files::write_atomic(path, bytes); !r) {
    return fmt::format("Failed to write manifest {}: {}", path_text(path), os_error(r.error()));
  }
  return std::nullopt;
}

// Has three results: an empty optional when there is no file, the manifest when it parses, and an
// error naming the path when it cannot be read or parsed. Callers must tell "none yet" from
// "broken".
template <typename Manifest, typename Parse>
std::expected<std::optional<Manifest>, std::string> read_manifest_file(const std::filesystem::path& path, Parse parse) {
  if (!metadata_available(path)) return std::optional<Manifest>();
  auto bytes = platform::files::read_all(path);
  if (!bytes)
    return std::unexpected(fmt::format("Failed to read manifest {}: {}", path_text(path), os_error(bytes.error())));
  auto m = parse(*bytes);
  if (!m) return std::unexpected(fmt::format("Failed to parse manifest {}: {}", path_text(path), m.error()));
  return std::optional<Manifest>(std::move(*m));
}

// A failure passed with any status but failed is dropped, so `error` is filled only for a failed
// stage. The schema and program versions are not set here and keep the values the envelope starts
// with.
StageManifestEnvelope build_stage_envelope(StageStatus status, const std::optional<StageFailure>& failure,
                                           const StageExecutionMetadata& execution) {
  StageManifestEnvelope e;
  e.status = status;
  if (status == StageStatus::failed) e.error = failure;
  e.execution = execution;
  e.host = host_metadata();
  return e;
}

// The drive-path check comes first: on this host such a text would be taken as an ordinary
// relative name, and create_directories would make a folder of that name. A folder that already
// exists is no error.
std::optional<std::string> create_output_dir(const std::filesystem::path& dir, std::string_view stage) {
  if (auto err = drive_form_output_dir_error(dir, stage)) return err;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // The folder by name: the stage's failure line is all a user sees of it.
  if (ec) return platform::files::IoError::on_file(platform::files::FileOperation::create, dir, ec).message;
  return std::nullopt;
}

// Overwrites the duration with the one the retry loop measured and adds the retry counts, which
// the attempt that wrote the manifest did not have to know.
void annotate_execution(StageExecutionMetadata& m, StageStatus status, std::uint64_t attempts, DurationMs duration_ms,
                        std::uint64_t max_retries, std::uint64_t retry_backoff_ms) {
  m.duration_ms = saturate_u64(duration_ms);
  m.attempts = attempts;
  m.max_retries = max_retries;
  m.retry_backoff_ms = retry_backoff_ms;
  m.total_allowed_attempts = allowed_attempts(max_retries);
  // A completion time the attempt recorded is kept; the current time only fills a gap. A running
  // stage gets none, since it has not ended.
  if (status != StageStatus::running && !m.completed_unix_seconds) m.completed_unix_seconds = unix_now_seconds();
}

// Reads the manifest, changes its execution record and writes the whole file again, so everything
// else must survive the round trip through reader and writer. `Read` chooses the kind of manifest
// to expect.
template <typename Manifest, typename Read>
std::optional<std::string> annotate_file(const std::filesystem::path& file, Read read, std::uint64_t attempts,
                                         DurationMs duration_ms, std::uint64_t max_retries,
                                         std::uint64_t retry_backoff_ms) {
  auto m = read(file);
  if (!m) return m.error();
  // No manifest means there is nothing to annotate, which counts as success.
  if (!m->has_value()) return std::nullopt;
  Manifest manifest = std::move(**m);
  annotate_execution(manifest.envelope.execution, manifest.envelope.status, attempts, duration_ms, max_retries,
                     retry_backoff_ms);
  return write_stage_manifest_json(file, manifest);
}

// The keys both manifests hold besides the envelope, as reader fields.
template <typename Manifest>
json::Field shared_field(Manifest& m, std::string_view key) {
  // Required keys are those the writer always fills with a value; those it may write as null are
  // read as optional.
  if (key == "generated_unix_seconds") return {key, true, json::store(m.generated_unix_seconds, json::read_u64)};
  if (key == "config_sha256") return {key, false, json::store_optional(m.config_sha256, json::read_string)};
  if (key == "config_path") return {key, true, json::store(m.config_path, json::read_string)};
  if (key == "output_dir") return {key, true, json::store(m.output_dir, json::read_string)};
  if (key == "source_mode") return {key, false, json::store_optional(m.source_mode, json::read_string)};
  // The last line takes every remaining key, not just "profile_id". A new shared key needs its own
  // test above, or its value would land in profile_id.
  return {key, false, json::store_optional(m.profile_id, json::read_string)};
}

// Parses one manifest: its own keys (from `fields_of`) in table order, then the envelope's.
template <typename Manifest, typename FieldsOf>
std::expected<Manifest, std::string> parse_manifest(std::string_view text, std::string_view struct_name,
                                                    FieldsOf fields_of) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  Manifest m;
  // The setters in `fields` refer to `m`, so they are made from the very object that is filled and
  // returned, and are used only while it stays in place.
  std::vector<json::Field> fields = fields_of(m);
  envelope_fields(fields, m.envelope);
  // A key that is missing though required, or has the wrong type, fails the parse as a whole; the
  // partly filled manifest is not returned.
  if (auto err = json::read_record(*doc, struct_name, fields)) return std::unexpected(*err);
  return m;
}

// The envelope and the keys both manifests fill the same way from their context.
template <typename Manifest, typename Context>
void fill_shared(Manifest& m, const Context& context, StageStatus status, const std::optional<StageFailure>& failure,
                 const StageExecutionMetadata& execution) {
  // The record describes the moment it is built: host, generation time and path texts are taken
  // now and not when the file is written.
  m.envelope = build_stage_envelope(status, failure, execution);
  m.generated_unix_seconds = unix_now_seconds();
  m.config_path = canonical_path_text(context.config_path);
  m.output_dir = canonical_path_text(context.output_dir);
  m.config_sha256 = context.config_sha256;
  m.source_mode = context.source_mode;
  m.profile_id = context.profile_id;
}

}  // namespace

// Records size and modification time instead of a digest, so large tables need not be read. The
// stamps follow the order of `names`.
std::vector<HandoffTableStamp> stamp_handoff_tables(const std::filesystem::path& dir,
                                                    std::span<const std::string> names) {
  std::vector<HandoffTableStamp> out;
  for (const std::string& name : names) {
    struct ::stat st;
    // A missing table and anything that is not a regular file get no stamp. stat follows symbolic
    // links, so a link is stamped by the file it points to.
    if (::stat((dir / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    HandoffTableStamp s{name, static_cast<std::uint64_t>(st.st_size), std::nullopt};
    // A time before 1970 is negative and would wrap to a huge number as unsigned, so it stays
    // unset. Otherwise seconds and nanoseconds are joined: 12 s and 345 ns give 12000000345.
    if (st.st_mtim.tv_sec >= 0) {
      s.modified_unix_nanos =
          static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000u + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Walks the recorded stamps in order and returns the first table that no longer matches, or
// nothing when all do. Tables that exist now but were not recorded are not looked at.
std::optional<std::string> changed_handoff_table(const PrematchStageManifest& manifest,
                                                 const std::filesystem::path& dir,
                                                 std::span<const std::string> skipped) {
  // A manifest without stamps gives nothing to compare with, so it reports no change.
  if (!manifest.handoff_tables) return std::nullopt;
  for (const HandoffTableStamp& recorded : *manifest.handoff_tables) {
    if (std::find(skipped.begin(), skipped.end(), recorded.path) != skipped.end()) continue;
    const std::string names[] = {recorded.path};
    const std::vector<HandoffTableStamp> now = stamp_handoff_tables(dir, names);
    // An empty result means the table is gone or is no longer a regular file, which counts as
    // changed. The test before || also keeps front() from being called on an empty vector. A table
    // rewritten with the same content differs by its modification time.
    if (now.empty() || now.front() != recorded) return recorded.path;
  }
  return std::nullopt;
}

// Writer, annotator and fatal-signal path all get the name from here, so they act on the same
// file.
std::filesystem::path prematch_manifest_file(const std::filesystem::path& dir) {
  return dir / "prematch_manifest.json";
}
std::filesystem::path analysis_manifest_file(const std::filesystem::path& dir) {
  return dir / "analysis_manifest.json";
}

// The keys appear in the file in the order assigned. The fatal-signal code searches this text for
// keys such as "generated_unix_seconds" followed by a colon, a space and the number, so a renamed
// key or another spacing must be followed there.
std::string serialize_manifest(const PrematchStageManifest& m) {
  ojson j = ojson::object();
  j["generated_unix_seconds"] = m.generated_unix_seconds;
  j["config_sha256"] = opt_text(m.config_sha256);
  j["config_path"] = m.config_path;
  j["output_dir"] = m.output_dir;
  j["source_mode"] = opt_text(m.source_mode);
  j["profile_id"] = opt_text(m.profile_id);
  j["run_manifest_path"] = m.run_manifest_path;
  j["forced_steps"] = m.forced_steps;
  j["required_analysis_inputs"] = m.required_analysis_inputs;
  j["handoff_tables"] = stamps_json(m.handoff_tables);
  j["settings_sha256"] = settings_json(m.settings_sha256);
  append_envelope(j, m.envelope);
  return json::write_pretty(j);
}

// Differs from the prematch form in its own keys: the input folder, the command that was run and
// the inputs it was given. The shared keys keep their names, because shared_field reads both
// forms.
std::string serialize_manifest(const AnalysisStageManifest& m) {
  ojson j = ojson::object();
  j["generated_unix_seconds"] = m.generated_unix_seconds;
  j["config_sha256"] = opt_text(m.config_sha256);
  j["config_path"] = m.config_path;
  j["input_dir"] = m.input_dir;
  j["output_dir"] = m.output_dir;
  j["source_mode"] = opt_text(m.source_mode);
  j["profile_id"] = opt_text(m.profile_id);
  j["command_bin"] = m.command_bin;
  j["command_args"] = m.command_args;
  j["prematch_manifest_path"] = opt_text(m.prematch_manifest_path);
  j["analysis_inputs"] = stamps_json(m.analysis_inputs);
  j["settings_sha256"] = settings_json(m.settings_sha256);
  append_envelope(j, m.envelope);
  return json::write_pretty(j);
}

// The overloads let annotate_file write either kind without knowing which one it holds.
std::optional<std::string> write_stage_manifest_json(const std::filesystem::path& path,
                                                     const PrematchStageManifest& manifest) {
  return write_json_file(path, manifest);
}

std::optional<std::string> write_stage_manifest_json(const std::filesystem::path& path,
                                                     const AnalysisStageManifest& manifest) {
  return write_json_file(path, manifest);
}

// The required flags mirror the writer: lists such as `forced_steps` must be present even when
// empty, while stamps and settings may be missing, as they are recorded only on completion.
std::expected<PrematchStageManifest, std::string> parse_prematch_manifest(std::string_view text) {
  return parse_manifest<PrematchStageManifest>(text, "PrematchStageManifest", [](PrematchStageManifest& m) {
    return std::vector<json::Field>{
        shared_field(m, "generated_unix_seconds"),
        shared_field(m, "config_sha256"),
        shared_field(m, "config_path"),
        shared_field(m, "output_dir"),
        shared_field(m, "source_mode"),
        shared_field(m, "profile_id"),
        {"run_manifest_path", true, json::store(m.run_manifest_path, json::read_string)},
        {"forced_steps", true, json::store(m.forced_steps, json::read_string_list)},
        {"required_analysis_inputs", true, json::store(m.required_analysis_inputs, json::read_string_list)},
        {"handoff_tables", false, json::store_optional(m.handoff_tables, read_stamps)},
        {"settings_sha256", false, json::store_optional(m.settings_sha256, read_settings)},
    };
  });
}

// `command_bin` and `command_args` are required in every status, so even a running manifest names
// its command. The path of the prematch manifest is optional, as the context may have none.
std::expected<AnalysisStageManifest, std::string> parse_analysis_manifest(std::string_view text) {
  return parse_manifest<AnalysisStageManifest>(text, "AnalysisStageManifest", [](AnalysisStageManifest& m) {
    return std::vector<json::Field>{
        shared_field(m, "generated_unix_seconds"),
        shared_field(m, "config_sha256"),
        shared_field(m, "config_path"),
        {"input_dir", true, json::store(m.input_dir, json::read_string)},
        shared_field(m, "output_dir"),
        shared_field(m, "source_mode"),
        shared_field(m, "profile_id"),
        {"command_bin", true, json::store(m.command_bin, json::read_string)},
        {"command_args", true, json::store(m.command_args, json::read_string_list)},
        {"prematch_manifest_path", false, json::store_optional(m.prematch_manifest_path, json::read_string)},
        {"analysis_inputs", false, json::store_optional(m.analysis_inputs, read_stamps)},
        {"settings_sha256", false, json::store_optional(m.settings_sha256, read_settings)},
    };
  });
}

// A missing file gives a successful result with an empty optional inside, so callers must check
// both levels before using the manifest.
std::expected<std::optional<PrematchStageManifest>, std::string> read_prematch_manifest(
    const std::filesystem::path& path) {
  return read_manifest_file<PrematchStageManifest>(path, parse_prematch_manifest);
}

std::expected<std::optional<AnalysisStageManifest>, std::string> read_analysis_manifest(
    const std::filesystem::path& path) {
  return read_manifest_file<AnalysisStageManifest>(path, parse_analysis_manifest);
}

std::expected<std::filesystem::path, std::string> write_prematch_manifest(const PrematchManifestContext& context,
                                                                          StageStatus status,
                                                                          const std::optional<StageFailure>& failure,
                                                                          const StageExecutionMetadata& execution) {
  // Completion is only recorded when the run manifest exists. If it does not, the function returns
  // before writing, and the stage manifest on disk stays as it was. The folder is not created
  // here, only for the running and failed states.
  if (status == StageStatus::completed) {
    if (!metadata_available(context.run_manifest_path)) {
      return std::unexpected(
          fmt::format("Expected prematch run manifest not found: {}", path_text(context.run_manifest_path)));
    }
  } else if (auto err = create_output_dir(context.output_dir, "prematch")) {
    return std::unexpected(*err);
  }
  // On success the caller gets the path of the manifest just written.
  const std::filesystem::path file = prematch_manifest_file(context.output_dir);
  if (auto err = write_stage_manifest_json(file, prematch_manifest_record(context, status, failure, execution))) {
    return std::unexpected(*err);
  }
  return file;
}

// Builds the record without writing it, which lets the fatal-signal code render a failed manifest
// in advance. Files are stamped only for a completed stage.
PrematchStageManifest prematch_manifest_record(const PrematchManifestContext& context, StageStatus status,
                                               const std::optional<StageFailure>& failure,
                                               const StageExecutionMetadata& execution) {
  PrematchStageManifest m;
  fill_shared(m, context, status, failure, execution);
  m.run_manifest_path = canonical_path_text(context.run_manifest_path);
  m.forced_steps = context.forced_steps;
  m.required_analysis_inputs = context.required_analysis_inputs;
  // What the analysis checks its hand-off against: a table edited or replaced since differs.
  if (status == StageStatus::completed) {
    // A copy, so that `required_analysis_inputs` in the manifest keeps only the required names.
    // Further tables are added once each: a.csv and b.csv with b.csv and c.csv give a.csv, b.csv,
    // c.csv.
    std::vector<std::string> stamped = context.required_analysis_inputs;
    for (const std::string& name : context.also_read_by_analysis) {
      if (std::find(stamped.begin(), stamped.end(), name) == stamped.end()) stamped.push_back(name);
    }
    // Stamps are taken when the record is built, so the tables must have their final content by
    // then; a later write would make them look changed.
    m.handoff_tables = stamp_handoff_tables(context.output_dir, stamped);
    m.settings_sha256 = context.settings;
  }
  return m;
}

// Creates the folder for every status, completed included, and has no counterpart to the
// run-manifest check of the prematch stage.
std::expected<std::filesystem::path, std::string> write_analysis_manifest(const AnalysisManifestContext& context,
                                                                          StageStatus status,
                                                                          const std::optional<StageFailure>& failure,
                                                                          const StageExecutionMetadata& execution) {
  if (auto err = create_output_dir(context.output_dir, "analysis")) return std::unexpected(*err);
  const std::filesystem::path file = analysis_manifest_file(context.output_dir);
  if (auto err = write_stage_manifest_json(file, analysis_manifest_record(context, status, failure, execution))) {
    return std::unexpected(*err);
  }
  return file;
}

// The settings digests are recorded only on completion, but the input stamps are copied from the
// context in every status, so a failed manifest also shows which inputs the run was given.
AnalysisStageManifest analysis_manifest_record(const AnalysisManifestContext& context, StageStatus status,
                                               const std::optional<StageFailure>& failure,
                                               const StageExecutionMetadata& execution) {
  AnalysisStageManifest m;
  fill_shared(m, context, status, failure, execution);
  m.input_dir = canonical_path_text(context.input_dir);
  m.command_bin = context.command_bin;
  m.command_args = context.command_args;
  // Left unset, and so written as null, when the context names no prematch manifest.
  if (context.prematch_manifest_path) m.prematch_manifest_path = canonical_path_text(*context.prematch_manifest_path);
  m.analysis_inputs = context.analysis_inputs;
  if (status == StageStatus::completed) m.settings_sha256 = context.settings;
  return m;
}

// Meant for after the attempt has written its manifest: it updates the file in `dir` and does
// nothing when there is none. The returned text is an error; nothing means success.
std::optional<std::string> annotate_prematch_manifest(const std::filesystem::path& dir, std::uint64_t attempts,
                                                      DurationMs duration_ms, std::uint64_t max_retries,
                                                      std::uint64_t retry_backoff_ms) {
  return annotate_file<PrematchStageManifest>(prematch_manifest_file(dir), read_prematch_manifest, attempts,
                                              duration_ms, max_retries, retry_backoff_ms);
}

// Follows the same path with the analysis reader; a file there that lacks a key required of an
// analysis manifest is reported as a parse error and left unchanged.
std::optional<std::string> annotate_analysis_manifest(const std::filesystem::path& dir, std::uint64_t attempts,
                                                      DurationMs duration_ms, std::uint64_t max_retries,
                                                      std::uint64_t retry_backoff_ms) {
  return annotate_file<AnalysisStageManifest>(analysis_manifest_file(dir), read_analysis_manifest, attempts,
                                              duration_ms, max_retries, retry_backoff_ms);
}

// Only tests the form of the path and touches no file, so it can be asked before anything is
// created. An empty result means that the path is not a drive path.
std::optional<std::string> drive_form_output_dir_error(const std::filesystem::path& dir, std::string_view stage) {
  if (!platform::files::is_drive_form_path(dir)) return std::nullopt;
  return fmt::format(
      "{} output directory {} is a drive path, which does not exist on this host; nothing was created. Set "
      "report.output_dir (or the stage's output folder) to a folder on this machine",
      stage, path_text(dir));
}

}  // namespace orchestrator_core
