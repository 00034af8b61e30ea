// The logging configuration file: any text parses to a Config and an error
// text, never an exception or a crash. Nothing is applied to the logger.
#include <string>

#include "cmd/lunbridge/config.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lunbridge;
  const std::string text(fuzz::Text(data, size));
  const auto [conf, parse_error] = cmd::ParseConf(text);
  // The same text always gives the same record.
  const auto [again, again_error] = cmd::ParseConf(text);
  FUZZ_CHECK(again_error == parse_error);
  FUZZ_CHECK(again.LogFile == conf.LogFile && again.ToStderr == conf.ToStderr &&
             again.LogFileMaxSizeMB == conf.LogFileMaxSizeMB);
  return 0;
}
