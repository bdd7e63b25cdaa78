#pragma once
// Log lines of the current thread written into a string, for checks of messages and fields.
#include "platform/logging/logging.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace ingest_flow_test {

class CapturedLines final : public platform::logging::Output {
 public:
  std::string text;
  void write(std::string_view bytes) override { text += bytes; }
};

inline std::shared_ptr<platform::logging::Dispatcher> capturing_dispatcher(const std::shared_ptr<CapturedLines>& lines,
                                                                          std::string_view filter = "info") {
  platform::logging::DispatcherOptions o;
  o.ansi = false;
  o.lines = lines;
  o.fixed_timestamp = "T";
  return std::make_shared<platform::logging::Dispatcher>(platform::logging::Filter::parse(filter).value(), o);
}

// Captures while it lives.
struct LogCapture {
  std::shared_ptr<CapturedLines> lines = std::make_shared<CapturedLines>();
  platform::logging::ScopedDefault scope{capturing_dispatcher(lines)};
  const std::string& text() const { return lines->text; }
  bool has(std::string_view piece) const { return text().find(piece) != std::string::npos; }
};

}  // namespace ingest_flow_test
