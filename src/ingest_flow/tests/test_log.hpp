/*
 * Collects the current thread's log output as plain text while an object of the class is alive.
 * Its constructor builds a dispatcher over a shared buffer and hands it to the scope object; a
 * test then reads the buffer whole or split into lines.
 */
#pragma once
// Log lines of the current thread, captured for the duration of a test scope.
#include "platform/logging/logging.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ingest_flow_testing {

class CapturedLog {
 public:
  explicit CapturedLog(std::string_view directives = "info")
      : output_(std::make_shared<Lines>()), scope_(make_dispatcher(directives, output_)) {}

  // Every line written so far, without its time stamp, e.g. " INFO step{step=population}: ...".
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string::size_type start = 0;
    const std::string& text = output_->text;
    while (start < text.size()) {
      auto end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      // The fixed time stamp puts "T " at the front of a written line; taking it off leaves text
      // that a test can compare exactly.
      if (line.starts_with("T ")) line.erase(0, 2);
      out.push_back(std::move(line));
      start = end + 1;
    }
    return out;
  }
  const std::string& text() const { return output_->text; }

 private:
  struct Lines final : platform::logging::Output {
    std::string text;
    void write(std::string_view bytes) override { text += bytes; }
  };
  static std::shared_ptr<platform::logging::Dispatcher> make_dispatcher(std::string_view directives,
                                                                        std::shared_ptr<Lines> out) {
    platform::logging::DispatcherOptions o;
    o.ansi = false;
    o.lines = std::move(out);
    o.fixed_timestamp = "T";
    return std::make_shared<platform::logging::Dispatcher>(platform::logging::Filter::parse(directives).value(), o);
  }
  // Declared before scope_, because members are initialised in declaration order and the
  // dispatcher built for scope_ takes this buffer.
  std::shared_ptr<Lines> output_;
  platform::logging::ScopedDefault scope_;
};

}  // namespace ingest_flow_testing
