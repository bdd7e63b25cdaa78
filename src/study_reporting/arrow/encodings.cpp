/*
 * Writes maps and lists as compact JSON text, without spaces between tokens. The append functions
 * add to the end of the caller's string and never clear it, and keys and texts alike pass through
 * one escaping routine. The encode functions run the matching append on a new string and return
 * it.
 */
#include "study_reporting/arrow/encodings.hpp"

namespace study_reporting::arrow {

void append_json_string(std::string& out, std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    // Where char is signed, a UTF-8 byte from 0x80 up would be negative, pass the test below 0x20
    // and index hex out of range.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void append_disease_categories_json(std::string& out, const std::map<std::string, bool>& categories) {
  out.push_back('{');
  bool first = true;
  // The map iterates in key order, so equal maps give identical text; an empty one gives {}.
  for (const auto& [key, flag] : categories) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, key);
    out += flag ? ":true" : ":false";
  }
  out.push_back('}');
}

void append_string_list_json(std::string& out, const std::vector<std::string>& list) {
  out.push_back('[');
  // List order and duplicates are kept; an empty list gives [].
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    append_json_string(out, list[i]);
  }
  out.push_back(']');
}

void append_episode_sources_json(std::string& out, const std::vector<cohort_builder_domain::LprSource>& sources) {
  out.push_back('[');
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (i) out.push_back(',');
    append_json_string(out, cohort_builder_domain::lpr_source_json_name(sources[i]));
  }
  out.push_back(']');
}

namespace {
template <class F>
std::string encode(F&& append) {
  std::string out;
  // Only a starting capacity: longer results still grow.
  out.reserve(128);
  append(out);
  return out;
}
}  // namespace

std::string encode_disease_categories_json(const std::map<std::string, bool>& categories) {
  return encode([&](std::string& out) { append_disease_categories_json(out, categories); });
}

std::string encode_string_list_json(const std::vector<std::string>& list) {
  return encode([&](std::string& out) { append_string_list_json(out, list); });
}

std::string encode_episode_sources_json(const std::vector<cohort_builder_domain::LprSource>& sources) {
  return encode([&](std::string& out) { append_episode_sources_json(out, sources); });
}

}  // namespace study_reporting::arrow
