// The target description of a node publish (both backends' rules): the
// volume context (portals, the JSON array "portals", IQN, LUN text, CHAP
// flags) and the secrets become an IscsiDisk whose LUN number is 1 to 255
// and whose portals all carry a port; no log line or error carries the
// CHAP password.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "csi.pb.h"
#include "fuzz/fuzz.h"
#include "pkg/iscsi/libs/target.h"

namespace {

// Both "Lun" and "lun" are offered because the rules read one or the other, so an input can give
// the right key, the wrong one, both or neither. The order decides which input bytes feed which
// key, so a reordering changes what saved inputs mean.
constexpr const char* kContextKeys[] = {"targetPortal",  "portals",          "iqn",
                                        "Lun",           "lun",              "iscsiInterface",
                                        "initiatorName", "discoveryCHAPAuth", "sessionCHAPAuth"};

// Any colon counts as a port: "host" becomes "host:3260", while "host:80" stays as it is.
std::string WithPort(std::string p) { return p.find(':') == std::string::npos ? p + ":3260" : p; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lunbridge;
  FuzzedDataProvider in(data, size);
  const bool vesk = in.ConsumeBool();
  const bool lookupFails = in.ConsumeBool();
  const int64_t tid = in.ConsumeIntegral<int64_t>();
  csi::v1::NodePublishVolumeRequest req;
  req.set_volume_id(fuzz::Plain(in.ConsumeRandomLengthString(32)));
  auto& context = *req.mutable_volume_context();
  for (const char* key : kContextKeys) {
    if (in.ConsumeBool()) context[key] = fuzz::Plain(in.ConsumeRandomLengthString(64));
  }
  auto& secrets = *req.mutable_secrets();
  if (in.ConsumeBool()) secrets["chapusername"] = fuzz::Plain(in.ConsumeRandomLengthString(16));
  std::string password;
  // The mark comes first, so a password stays recognisable even when its random tail is empty.
  if (in.ConsumeBool()) password = fuzz::kSecretMark + in.ConsumeRandomLengthString(32);
  if (!password.empty()) secrets["chappassword"] = password;
  while (in.remaining_bytes() > 0) {
    std::string key = fuzz::Plain(in.ConsumeRandomLengthString(16));
    // The password entry must stay equal to `password`, which the leak watch and the session check
    // below rely on; "chapusername" may be overwritten.
    if (key != "chappassword") secrets[key] = fuzz::Plain(in.ConsumeRandomLengthString(16));
  }
  // Watching has to start before DescribeTarget, whose log lines are what the check covers.
  fuzz::LeakWatch::Watch(password);

  const libs::TargetRules rules{vesk ? "lun" : "Lun", vesk, [&](const libs::SecretMap&) {
                                  return platform::Result<int64_t>{
                                      tid, lookupFails ? platform::Error("lookup failed") : platform::Error()};
                                }};
  const auto [out, err] = libs::DescribeTarget(req, rules);
  FUZZ_CHECK_NO_LEAK();
  FUZZ_CHECK(!fuzz::LeakWatch::Holds(err.message()));
  if (err) return 0;

  const libs::IscsiDisk& disk = out.disk;
  FUZZ_CHECK(disk.Lun >= 1 && disk.Lun <= 255);
  // Map::at aborts on a missing key, so a success without "targetPortal" also stops the run.
  FUZZ_CHECK(!disk.Portals.empty() && disk.Portals[0] == WithPort(context.at("targetPortal")));
  for (const auto& p : disk.Portals) FUZZ_CHECK(p.find(':') != std::string::npos);
  FUZZ_CHECK(disk.Iqn == context.at("iqn") + ":" + req.volume_id());
  FUZZ_CHECK(disk.VolName == req.volume_id());
  if (disk.ChapSession) FUZZ_CHECK(disk.SessionSecret.Password == password);
  // Without session CHAP the secret must stay at its defaults, even when the request carried a
  // password.
  if (!disk.ChapSession) FUZZ_CHECK(disk.SessionSecret == tools::Secrets{});
  return 0;
}
