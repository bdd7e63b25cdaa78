/*
 * Builds the four kinds of reader error and renders them as display text. Each factory fills just
 * the members its kind uses, and display_lpr_reader_error switches on the kind and reads those
 * same members back, so a new kind needs both a factory and a case there. Names of missing columns
 * go through quoted_name_list, which escapes them byte by byte.
 */
#include "cohort_builder_ingest/lpr_io/lpr_reader_error.hpp"

#include "platform/files/files.hpp"

#include <fmt/format.h>

namespace cohort_builder_ingest {

LprReaderError LprReaderError::sas(sas7bdat::SasError error) {
  LprReaderError e{Kind::Sas, {}};
  // The constructor takes only kind and text, so the SAS error is put in afterwards; the display
  // dereferences it unchecked for this kind and for SasAtPath.
  e.sas_.emplace(std::move(error));
  return e;
}

LprReaderError LprReaderError::sas_at_path(const std::filesystem::path& path, sas7bdat::SasError error) {
  LprReaderError e{Kind::SasAtPath, platform::files::path_text(path)};
  e.sas_.emplace(std::move(error));
  return e;
}

LprReaderError LprReaderError::io(std::string text) { return {Kind::Io, std::move(text)}; }

LprReaderError LprReaderError::missing_columns(std::string label, std::vector<std::string> names) {
  LprReaderError e{Kind::MissingColumns, std::move(label)};
  e.columns_ = std::move(names);
  return e;
}

namespace {

void append_escaped(std::string& out, std::string_view name) {
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (u < 0x20 || u == 0x7F) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", u);
        } else {
          out += c;
        }
    }
  }
}

}  // namespace

std::string quoted_name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The separator precedes every name but the first, so an empty list gives [].
    if (i > 0) out += ", ";
    out += '"';
    append_escaped(out, names[i]);
    out += '"';
  }
  out += ']';
  return out;
}

void display_lpr_reader_error(const LprReaderError& error, std::string& out) {
  switch (error.kind()) {
    case LprReaderError::Kind::Sas:
      out += "sas7bdat error: ";
      out += error.sas_error()->to_string();
      return;
    case LprReaderError::Kind::SasAtPath:
      out += "sas7bdat error at ";
      out += error.text();
      out += ": ";
      out += error.sas_error()->to_string();
      return;
    case LprReaderError::Kind::Io:
      out += "I/O error: ";
      out += error.text();
      return;
    case LprReaderError::Kind::MissingColumns:
      out += "missing required columns in ";
      out += error.text();
      out += ": ";
      out += quoted_name_list(error.columns());
      return;
  }
}

std::string LprReaderError::to_string() const {
  std::string out;
  display_lpr_reader_error(*this, out);
  return out;
}

}  // namespace cohort_builder_ingest
