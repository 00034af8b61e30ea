// The persistence file: its exact bytes, its atomic write and mode, and the
// read-back that finds the disks again by wwid.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "pkg/iscsi/tools/connector.h"
#include "test/support/fake_host.h"
#include "test/support/secrets_seen.h"

namespace lunbridge::tools::testing {
namespace {

using namespace ::lunbridge::testing;

namespace fs = std::filesystem;

// Fills a record whose values mostly differ from the defaults, so that a member lost on the way to
// the file or back shows up in a comparison. Both devices carry one wwid, as two paths to the same
// LUN do.
Connector SessionChapConnector() {
  Connector c;
  c.VolumeName = "vol-1";
  c.TargetIqn = "iqn.2024-01.com.example:vol-1";
  c.TargetPortals = {"10.0.0.1:3260", "10.0.0.2:3260"};
  c.Lun = 3;
  // CHAP credentials: no log line of the run may carry them.
  c.SessionSecrets = {"chap", Secret("chap-session-user-8w"), Secret("chap-session-pass-8w"), "", ""};
  // The type is left empty here while all four credentials are set, so the expected file text also
  // shows what becomes of credentials that have no type beside them.
  c.DiscoverySecrets = {"", Secret("chap-disc-user-8w"), Secret("chap-disc-pass-8w"), Secret("chap-disc-user-in-8w"),
                        Secret("chap-disc-pass-in-8w")};
  c.Multipath = true;
  c.RetryCount = 10;
  c.CheckInterval = 1;
  c.Devices = {{"sdb", "36001405aa00000000000000000000000"}, {"sdc", "36001405aa00000000000000000000000"}};
  return c;
}

class PersistenceTest : public FakeHost {
 protected:
  // Makes the directory on the fake host and returns its real path, which the code under test
  // needs. A test may call it again after writing a file: the directory stays as it is, and the
  // entry count further down relies on that.
  std::string Stage() {
    Dir("/stage");
    return Real("/stage");
  }
};

TEST_F(PersistenceTest, FileBytesWithSessionChapCarryNoCredential) {
  const Connector c = SessionChapConnector();
  const std::string file = Stage() + "/vol-1.json";
  // With this mask a file created with 0666 comes out as 0640, the mode checked below. The mask
  // belongs to the whole process, so the old one is put back right after the call, before an
  // ASSERT can leave the test.
  const mode_t old = umask(027);
  const Error err = PersistConnector(c, file);
  umask(old);
  ASSERT_TRUE(err.ok()) << err.message();

  // The comparison is byte for byte, so member order and the closing line feed count too. An empty
  // secretsType is left out, as in discovery_secrets, while "chap" is written. userName and
  // password stay as empty strings, and the two "In" members do not appear at all.
  EXPECT_EQ(Read("/stage/vol-1.json"),
            R"({"volume_name":"vol-1","target_iqn":"iqn.2024-01.com.example:vol-1",)"
            R"("target_portals":["10.0.0.1:3260","10.0.0.2:3260"],"port":"","lun":3,"auth_type":"",)"
            R"("discovery_secrets":{"userName":"","password":""},)"
            R"("session_secrets":{"secretsType":"chap","userName":"","password":""},)"
            R"("interface":"","multipath":true,"retry_count":10,"check_interval":1,)"
            R"("devices":[{"name":"sdb","wwn":"36001405aa00000000000000000000000"},{"name":"sdc","wwn":"36001405aa00000000000000000000000"}]})"
            "\n");
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0640));
  // The caller's record keeps its credentials.
  EXPECT_EQ(c.SessionSecrets.Password, "chap-session-pass-8w");
  // Nothing but the file is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(Stage()), fs::directory_iterator()), 1);
}

TEST_F(PersistenceTest, TextEscapesAndEmptyLists) {
  Connector c;
  c.VolumeName = "a<b>&c";
  c.TargetIqn = "q\"\\\n";
  EXPECT_EQ(EncodeConnector(c),
            R"({"volume_name":"a\u003cb\u003e\u0026c","target_iqn":"q\"\\\n","target_portals":[],"port":"",)"
            R"("lun":0,"auth_type":"","discovery_secrets":{"userName":"","password":""},)"
            R"("session_secrets":{"userName":"","password":""},"interface":"","multipath":false,)"
            R"("retry_count":0,"check_interval":0,"devices":[]})"
            "\n");
  // The round trip can be compared whole because this record holds no credentials, which encoding
  // would drop.
  auto [back, err] = DecodeConnector(EncodeConnector(c));
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(back, c);
}

TEST_F(PersistenceTest, WriteReplacesTheWholeFileOrReportsTheOpenFailure) {
  const std::string file = Stage() + "/vol-1.json";
  // The old content is far longer than the new. Writing over its start without replacing the file
  // would leave a tail of x behind and fail the comparison.
  File("/stage/vol-1.json", std::string(4096, 'x'));
  ASSERT_TRUE(PersistConnector(Connector{}, file).ok());
  EXPECT_EQ(Read("/stage/vol-1.json"), EncodeConnector(Connector{}));

  // The directory was never made, so the open fails. The path appears twice in the message: once
  // from the persistence code's own prefix and once from the open error it wraps.
  const Error err = PersistConnector(Connector{}, Real("/missing/vol-1.json"));
  EXPECT_EQ(err.message(), "error creating iscsi persistence file " + Real("/missing/vol-1.json") + ": open " +
                               Real("/missing/vol-1.json") + ": no such file or directory");
}

TEST_F(PersistenceTest, RoundTripFindsDevicesByWwidOnly) {
  // Two paths of one LUN: both stored devices carry one wwid and come back
  // as the disk of the first "sd" link holding it; a stored name is never
  // trusted.
  Link("/dev/disk/by-id/dm-uuid-mpath-36001405aa00000000000000000000000", "../../dm-0");
  // The dm-uuid-mpath link above holds the same wwid and sorts first, but it leads to dm-0. It has
  // to be passed over, which leaves sdc as the answer for this wwid.
  Link("/dev/disk/by-id/scsi-36001405aa00000000000000000000000", "../../sdc");
  Link("/dev/disk/by-id/scsi-36001405bb00000000000000000000000", "../../sdf");
  Connector c = SessionChapConnector();
  // Stored sdb and sdz share a wwid and both come back as sdc, and sdq comes back as sdf. The last
  // entry has no link, so it is dropped with a log line. Four stored devices thus give three, with
  // the double sdc kept.
  c.Devices = {{"sdb", "36001405aa00000000000000000000000"}, {"sdz", "36001405aa00000000000000000000000"}, {"sdq", "36001405bb00000000000000000000000"}, {"sdb", "3gone"}};
  const std::string file = Stage() + "/vol-1.json";
  ASSERT_TRUE(PersistConnector(c, file).ok());

  auto [back, err] = GetConnectorFromFile(file);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(back.Devices, (std::vector<Device>{{"sdc", "36001405aa00000000000000000000000"}, {"sdc", "36001405aa00000000000000000000000"}, {"sdf", "36001405bb00000000000000000000000"}}));
  EXPECT_EQ(LogsWith("] get device from 3gone failed").size(), 1u);
  EXPECT_EQ(back.SessionSecrets, (Secrets{"chap", "", "", "", ""}));
  EXPECT_EQ(back.DiscoverySecrets, Secrets{});
  // Devices and credentials are the parts that change by design. Once they are put back, equality
  // proves that the other members survived the trip.
  back.Devices = c.Devices;
  back.SessionSecrets = c.SessionSecrets;
  back.DiscoverySecrets = c.DiscoverySecrets;
  EXPECT_EQ(back, c);
}

TEST_F(PersistenceTest, ReadBackFailuresAndLenientReading) {
  const std::string file = Stage() + "/vol-1.json";
  struct Case {
    const char* name;
    std::string content;
    // "*" accepts any error text and is used where only the failure itself matters.
    std::string wantErr;  // empty: read succeeds
  } cases[] = {
      {"broken JSON", "{\"volume_name\":", "*"},
      {"wrong member type", R"({"volume_name":"v","lun":"3"})",
       "json: cannot unmarshal string into field Connector.lun of type int32"},
      {"lun beyond 32 bits", R"({"lun":4294967296})",
       "json: cannot unmarshal number 4294967296 into field Connector.lun of type int32"},
      {"not an object", "[1]", "json: cannot unmarshal array into value of type tools.Connector"},
      {"nested too deep", "{\"volume_name\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "invalid JSON: nested deeper than 256 levels"},
  };
  // The cases overwrite one file in turn. The nesting case is 100000 levels deep against a limit
  // of 256, so the reader has to stop by its own count instead of following the input down.
  for (const auto& c : cases) {
    File("/stage/vol-1.json", c.content);
    auto [back, err] = GetConnectorFromFile(file);
    EXPECT_FALSE(err.ok()) << c.name;
    if (c.wantErr != "*") {
      EXPECT_EQ(err.message(), c.wantErr) << c.name;
    }
    // A failed read hands back an empty record, never a half-filled one: in the wrong-type case
    // volume_name was valid and came before the bad lun, and still it must not show.
    EXPECT_EQ(back, Connector{}) << c.name;
  }

  // A missing file keeps its not-exist error, so a caller can tell it from a file that is there
  // but cannot be decoded.
  auto [none, missingErr] = GetConnectorFromFile(Stage() + "/other.json");
  EXPECT_TRUE(platform::IsNotExist(missingErr));
  EXPECT_EQ(none, Connector{});

  // Credentials an older file may hold are dropped, unknown keys ignored,
  // missing keys and nulls leave zero values, and devices not found again
  // leave an empty list.
  File("/stage/vol-1.json",
       R"({"volume_name":"v","extra":{"x":1},"target_portals":null,"lun":7,"session_secrets":{"secretsType":"chap",)"
       R"("userName":")" + Secret("chap-old-user-8w") + R"(","password":")" + Secret("chap-old-pass-8w") +
           R"(","passwordIn":")" + Secret("chap-old-pass-in-8w") + R"("},)"
       R"("devices":[{"name":"sdb","wwn":"3missing"}]})");
  auto [back, err] = GetConnectorFromFile(file);
  ASSERT_TRUE(err.ok()) << err.message();
  // Starts from the defaults and sets just what the file should yield. The null portal list must
  // equal an empty one, and the secrets type stays although the credentials beside it go.
  Connector want;
  want.VolumeName = "v";
  want.Lun = 7;
  want.SessionSecrets.SecretsType = "chap";
  EXPECT_EQ(back, want);
  EXPECT_TRUE(EncodeConnector(back).ends_with(",\"devices\":[]}\n"));
}

}  // namespace
}  // namespace lunbridge::tools::testing
