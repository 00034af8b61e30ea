// Collects every log line written while it lives, for assertions on what
// was logged. Lines carry their header; match on the message text.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/platform/log.h"

namespace lunbridge::testing {

class LogCapture {
 public:
  LogCapture() {
    id_ = logging::AddObserver([this](logging::Severity s, std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back({s, std::string(line)});
    });
  }
  ~LogCapture() { logging::RemoveObserver(id_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  struct Line {
    logging::Severity severity;
    std::string text;
  };

  std::vector<Line> Lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Lines that end with `message` (the text after the header).
  std::vector<Line> Ending(std::string_view message) const {
    std::vector<Line> out;
    for (auto& l : Lines()) {
      if (l.text.ends_with(message)) out.push_back(l);
    }
    return out;
  }
  bool Contains(std::string_view text) const {
    auto all = Lines();
    return std::any_of(all.begin(), all.end(), [&](const Line& l) { return l.text.find(text) != std::string::npos; });
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
  int id_ = 0;
};

}  // namespace lunbridge::testing
