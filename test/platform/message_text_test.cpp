/*
 * Pins down the exact text RenderStripped produces for protobuf messages, and above all what it
 * must hide. The tests fill generated CSI messages, or build a message type at run time, render
 * them and compare the result with a literal or search it for the hidden value. Two kinds of
 * hiding are covered: a field marked as secret is replaced whole, while an "acl" entry in certain
 * maps keeps its key and loses only its value. The last test covers a message that cannot be
 * rendered at all.
 */
#include "pkg/platform/message_text.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <gtest/gtest.h>

#include "csi.pb.h"

namespace lunbridge::platform {
namespace {

namespace v1 = csi::v1;

TEST(RenderStripped, CreateVolumeRequest) {
  v1::CreateVolumeRequest req;
  req.set_name("pvc-1");
  // A 64-bit integer is written as a quoted string in protobuf's JSON form, hence "1073741824"
  // with quotes in the expected text.
  req.mutable_capacity_range()->set_required_bytes(1073741824);
  (*req.mutable_secrets())["restfulpassword"] = "pw-1";
  (*req.mutable_secrets())["driver"] = "zarn";
  (*req.mutable_parameters())["acl"] = "user:chap-pw";
  (*req.mutable_parameters())["policyId"] = "cG9s";
  auto* cap = req.add_volume_capabilities();
  cap->mutable_mount()->set_fs_type("ext4");
  cap->mutable_access_mode()->set_mode(v1::VolumeCapability_AccessMode_Mode_SINGLE_NODE_WRITER);
  // Field names stay in snake_case as declared in the proto. The secrets map collapses to a single
  // marker, so even its keys such as "restfulpassword" do not show, whereas parameters still lists
  // "acl" and leaves policyId readable.
  EXPECT_EQ(RenderStripped(req),
            R"({"name":"pvc-1","capacity_range":{"required_bytes":"1073741824"},)"
            R"("volume_capabilities":[{"mount":{"fs_type":"ext4"},"access_mode":{"mode":"SINGLE_NODE_WRITER"}}],)"
            R"("parameters":{"acl":"***stripped***","policyId":"cG9s"},"secrets":"***stripped***"})");
}

TEST(RenderStripped, EmptyFieldsAreLeftOut) {
  EXPECT_EQ(RenderStripped(v1::CreateVolumeRequest{}), "{}");
  v1::NodePublishVolumeRequest req;
  req.set_volume_id("v");
  // False is the proto3 default for a plain bool, so setting it explicitly leaves nothing to
  // print.
  req.set_readonly(false);
  (*req.mutable_secrets());  // an empty map is an empty field
  // The marker stands only for secrets that are present: an empty map yields no "secrets" key at
  // all.
  EXPECT_EQ(RenderStripped(req), R"({"volume_id":"v"})");
}

// Secrets and "acl" are hidden wherever the message type appears: nested,
// in lists, in replies.
TEST(RenderStripped, NestedAndListed) {
  v1::ListVolumesResponse list;
  // Two entries with different values, acl-a and acl-b, show that hiding applies to each list
  // element and not just the first.
  for (const char* id : {"a", "b"}) {
    auto* vol = list.add_entries()->mutable_volume();
    vol->set_volume_id(id);
    (*vol->mutable_volume_context())["acl"] = std::string("acl-") + id;
    (*vol->mutable_volume_context())["iqn"] = "iqn.x";
  }
  EXPECT_EQ(RenderStripped(list),
            R"({"entries":[{"volume":{"volume_id":"a","volume_context":{"acl":"***stripped***","iqn":"iqn.x"}}},)"
            R"({"volume":{"volume_id":"b","volume_context":{"acl":"***stripped***","iqn":"iqn.x"}}}]})");

  v1::ValidateVolumeCapabilitiesResponse val;
  (*val.mutable_confirmed()->mutable_volume_context())["acl"] = "x-secret";
  (*val.mutable_confirmed()->mutable_parameters())["desc"] = "d";
  EXPECT_EQ(RenderStripped(val),
            R"({"confirmed":{"volume_context":{"acl":"***stripped***"},"parameters":{"desc":"d"}}})");

  // "acl" is hidden only in the two maps that carry StorageClass parameters.
  v1::GetPluginInfoResponse info;
  (*info.mutable_manifest())["acl"] = "shown";
  EXPECT_EQ(RenderStripped(info), R"({"manifest":{"acl":"shown"}})");
}

TEST(RenderStripped, EveryMarkedRequest) {
  // One request of each kind that carries secrets: none shows the value.
  std::vector<std::unique_ptr<google::protobuf::Message>> msgs;
  msgs.push_back(std::make_unique<v1::DeleteVolumeRequest>());
  msgs.push_back(std::make_unique<v1::ControllerPublishVolumeRequest>());
  msgs.push_back(std::make_unique<v1::ControllerUnpublishVolumeRequest>());
  msgs.push_back(std::make_unique<v1::ValidateVolumeCapabilitiesRequest>());
  msgs.push_back(std::make_unique<v1::CreateSnapshotRequest>());
  msgs.push_back(std::make_unique<v1::DeleteSnapshotRequest>());
  msgs.push_back(std::make_unique<v1::ControllerExpandVolumeRequest>());
  msgs.push_back(std::make_unique<v1::NodeStageVolumeRequest>());
  msgs.push_back(std::make_unique<v1::NodePublishVolumeRequest>());
  for (auto& m : msgs) {
    SCOPED_TRACE(m->GetTypeName());
    // Reflection lets one loop body fill unrelated request types, as long as the field is called
    // "secrets". A type without it stops the whole test at the assertion below, before the null
    // descriptor is used.
    const auto* f = m->GetDescriptor()->FindFieldByName("secrets");
    ASSERT_NE(f, nullptr);
    // Reflection sees a map field as a repeated message whose entries have "key" and "value"
    // fields, so adding one message and setting both strings inserts one pair.
    auto* entry = m->GetReflection()->AddMessage(m.get(), f);
    entry->GetReflection()->SetString(entry, entry->GetDescriptor()->FindFieldByName("key"), "k");
    entry->GetReflection()->SetString(entry, entry->GetDescriptor()->FindFieldByName("value"), "the-value");
    const std::string text = RenderStripped(*m);
    // Both checks are needed: this one proves the field was rendered as the marker rather than
    // dropped, the next that the value does not turn up elsewhere in the text.
    EXPECT_NE(text.find(R"("secrets":"***stripped***")"), std::string::npos) << text;
    EXPECT_EQ(text.find("the-value"), std::string::npos) << text;
  }
}

// The mark is read from the field options, so a message type this code has
// never heard of is hidden the same way.
TEST(RenderStripped, FindsTheMarkByReflection) {
  google::protobuf::FileDescriptorProto file;
  file.set_name("probe_marked.proto");
  file.set_package("probe");
  file.set_syntax("proto3");
  // The new file imports the proto file that CreateVolumeRequest comes from, so BuildFile can only
  // succeed if the pool is able to find that file.
  file.add_dependency(v1::CreateVolumeRequest::descriptor()->file()->name());
  auto* msg = file.add_message_type();
  msg->set_name("Login");
  auto* token = msg->add_field();
  token->set_name("token");
  token->set_number(1);
  token->set_type(google::protobuf::FieldDescriptorProto::TYPE_STRING);
  token->set_label(google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
  // Only token gets the mark; user has the same type and label, so a difference in the output can
  // come only from this option.
  token->mutable_options()->SetExtension(v1::csi_secret, true);
  auto* user = msg->add_field();
  user->set_name("user");
  user->set_number(2);
  user->set_type(google::protobuf::FieldDescriptorProto::TYPE_STRING);
  user->set_label(google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);

  // Using the generated pool as underlay lets the import resolve to the compiled-in descriptors.
  // BuildFile returns null if the file does not validate.
  google::protobuf::DescriptorPool pool(google::protobuf::DescriptorPool::generated_pool());
  ASSERT_NE(pool.BuildFile(file), nullptr);
  const auto* type = pool.FindMessageTypeByName("probe.Login");
  // Declaration order matters: the message uses the factory's prototype and the factory uses the
  // pool's descriptors, so they must be destroyed in the reverse order, message first.
  google::protobuf::DynamicMessageFactory factory(&pool);
  std::unique_ptr<google::protobuf::Message> m(factory.GetPrototype(type)->New());
  m->GetReflection()->SetString(m.get(), type->FindFieldByName("token"), "tok-123");
  m->GetReflection()->SetString(m.get(), type->FindFieldByName("user"), "admin");
  EXPECT_EQ(RenderStripped(*m), R"({"token":"***stripped***","user":"admin"})");
}

// The type URL names a type that cannot be resolved, so the Any's payload cannot be expanded to
// JSON and rendering takes its failure path, which returns a placeholder text.
TEST(RenderStripped, FailureNamesTypeAndCause) {
  google::protobuf::Any any;
  any.set_type_url("type.googleapis.com/no.such.Type");
  any.set_value("secret-bytes");
  const std::string text = RenderStripped(any);
  // rfind with position 0 tests for a prefix. The cause after the colon is left open, so its
  // wording may vary.
  EXPECT_EQ(text.rfind("<google.protobuf.Any: cannot render: ", 0), 0u) << text;
  EXPECT_EQ(text.find("secret-bytes"), std::string::npos) << text;
}

}  // namespace
}  // namespace lunbridge::platform
