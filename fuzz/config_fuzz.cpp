// The logging configuration file: any text parses to a Config and an error
// text, never an exception or a crash (what this target checks: the parser
// has no other property to hold it to). Nothing is applied to the logger.
#include <string>

#include "cmd/lunbridge/config.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lunbridge;
  cmd::ParseConf(std::string(fuzz::Text(data, size)));
  return 0;
}
