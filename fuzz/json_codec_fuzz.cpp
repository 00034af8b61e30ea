// Storage replies through the JSON record codec: any text decodes into
// every reply record of both backends without harm (deep nesting is
// refused), and what a record holds after decoding is written and read
// back unchanged.
#include <string>

#include "fuzz/fuzz.h"
#include "pkg/iscsi/libs/record_codec.h"
#include "pkg/iscsi/libs/zarn_api.h"
#include "pkg/iscsi/vesk/api.h"
#include "pkg/platform/json.h"

namespace {

// `doc` read into a record as DecodeJson reads a body.
template <class R>
void RoundTrip(const nlohmann::ordered_json& doc) {
  using namespace lunbridge::libs;
  R first{};
  lunbridge::platform::Error ignored;
  codec::Read(doc, first, "", ignored);
  const auto [written, err] = EncodeJson(first);
  if (err) return;  // a number beyond the float range has no JSON form
  R second{};
  FUZZ_CHECK(!DecodeJson(written, second));
  FUZZ_CHECK(EncodeJson(second).first == written);
}

template <class... R>
void RoundTripAll(std::string_view text) {
  // Parsed once for all records, as each body is parsed once.
  auto [doc, err] = lunbridge::platform::ParseJson(text);
  if (err) return;
  (RoundTrip<R>(doc), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace libs = lunbridge::libs;
  namespace vesk = lunbridge::vesk;
  RoundTripAll<libs::GetPolicyRes, libs::GetLunRes, libs::GetProgressRes, libs::getConnectionRes, libs::TaskReply,
               libs::getPubRes, libs::loginRes, vesk::getPubRes, vesk::getRandRes, vesk::loginRes, vesk::getPolicyRes,
               vesk::getLunRes, vesk::isExistTgtRes, vesk::createLunRes, vesk::getProgressRes, vesk::deleteLunRes>(
      lunbridge::fuzz::Text(data, size));
  return 0;
}
