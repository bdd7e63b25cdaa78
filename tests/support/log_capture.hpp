#pragma once
// The log lines of this thread for the scope (warnings and above unless told; no colour; the time
// stamp "T"), for tests of what a component logs.
#include <memory>
#include <string>
#include <string_view>

#include "platform/logging/logging.hpp"

class LogCapture {
 public:
  explicit LogCapture(std::string_view level = "warn")
      : lines_(std::make_shared<Lines>()), scope_(dispatcher(level, lines_)) {}
  const std::string& text() const { return lines_->text; }
  void clear() { lines_->text.clear(); }

 private:
  struct Lines final : platform::logging::Output {
    std::string text;
    void write(std::string_view bytes) override { text += bytes; }
  };
  static std::shared_ptr<platform::logging::Dispatcher> dispatcher(std::string_view level,
                                                                   std::shared_ptr<Lines> lines) {
    platform::logging::DispatcherOptions o;
    o.ansi = false;
    o.lines = std::move(lines);
    o.fixed_timestamp = "T";
    return std::make_shared<platform::logging::Dispatcher>(platform::logging::Filter::parse(level).value(), o);
  }
  std::shared_ptr<Lines> lines_;
  platform::logging::ScopedDefault scope_;
};
