// The linked csi.proto, read back through its descriptors, must describe
// exactly the CSI v1.1.0 wire contract: every message, field (name, number,
// type, label, map, oneof, secret mark), enum, service and method, nothing
// more and nothing less. The facts are rebuilt from the descriptors in the
// layout of the wire file and compared entry by entry.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "csi.pb.h"

namespace {

namespace pb = google::protobuf;
using nlohmann::json;

// Any message of csi.proto leads to the descriptor of the whole file; this one is just the way in.
const pb::FileDescriptor* File() { return csi::v1::CreateVolumeRequest::descriptor()->file(); }

std::string Label(const pb::FieldDescriptor* f) {
  switch (f->label()) {
    case pb::FieldDescriptor::LABEL_REPEATED: return "repeated";
    case pb::FieldDescriptor::LABEL_REQUIRED: return "required";
    default: return "optional";
  }
}

// Sorts the field types into the three kinds used in the wire file. A map field comes out as
// "message", because protobuf holds it as a repeated entry message.
std::string Kind(const pb::FieldDescriptor* f) {
  switch (f->type()) {
    case pb::FieldDescriptor::TYPE_MESSAGE:
    case pb::FieldDescriptor::TYPE_GROUP: return "message";
    case pb::FieldDescriptor::TYPE_ENUM: return "enum";
    default: return "scalar";
  }
}

// Messages and enums go by their full name, scalars by their protobuf name such as "string" or
// "int64". Both pointers are null for a scalar field, so the last line is reached for scalars
// alone.
std::string TypeName(const pb::FieldDescriptor* f) {
  if (f->message_type()) return f->message_type()->full_name();
  if (f->enum_type()) return f->enum_type()->full_name();
  return f->type_name();
}

// A top-level type gets an explicit null, so that the key is there in each entry and the
// comparison stays exact.
json Nullable(const pb::Descriptor* d) { return d ? json(d->full_name()) : json(nullptr); }

// One field in the layout of the wire file. The packed flag is the encoding in effect, so a
// repeated number in proto3 is marked even when the option is not written out.
json Field(const pb::FieldDescriptor* f) {
  const bool secret = f->options().GetExtension(csi::v1::csi_secret);
  json j = {
      {"name", f->name()},
      {"number", f->number()},
      {"label", Label(f)},
      {"kind", Kind(f)},
      {"type", TypeName(f)},
      {"json_name", f->json_name()},
      {"is_map", f->is_map()},
      {"oneof", f->containing_oneof() ? json(f->containing_oneof()->name()) : json(nullptr)},
      {"packed", f->is_packed()},
      {"csi_secret", secret},
  };
  // The entry message itself is left out of the collected messages, so its key and value types are
  // recorded here. For a map<string, string> both types are "string" and the value kind is
  // "scalar".
  if (f->is_map()) {
    const pb::Descriptor* entry = f->message_type();
    j["map_key_type"] = TypeName(entry->map_key());
    j["map_value_type"] = TypeName(entry->map_value());
    j["map_value_kind"] = Kind(entry->map_value());
    j["map_entry_type"] = entry->full_name();
  }
  // The "options" key exists for secret fields only; adding it to others, even as an empty object,
  // would make them differ from the wire file.
  if (secret) j["options"] = {{"csi_secret", true}};
  return j;
}

json Enum(const pb::EnumDescriptor* e) {
  // An explicit array, since a default json is null and an enum or list without entries would then
  // not equal [].
  json values = json::array();
  for (int i = 0; i < e->value_count(); ++i) values.push_back({{"name", e->value(i)->name()}, {"number", e->value(i)->number()}});
  return {{"full_name", e->full_name()},
          {"name", e->name()},
          {"containing_message", Nullable(e->containing_type())},
          {"values", values}};
}

// Messages and enums are keyed by full name, nested ones included. The map entries are names
// alone, in the order of the walk.
struct Facts {
  std::map<std::string, json> messages, enums;
  std::vector<std::string> map_entries;
};

// Walks a message and, depth first, the messages nested in it. A map entry adds its name and
// nothing else.
void Collect(const pb::Descriptor* d, Facts& out) {
  if (d->options().map_entry()) {
    out.map_entries.push_back(d->full_name());
    return;
  }
  json oneofs = json::array();
  // Only oneofs written in the file count. Protobuf makes a synthetic one for each proto3 optional
  // field and places these after the real ones, so the first indexes are the right ones.
  for (int i = 0; i < d->real_oneof_decl_count(); ++i) {
    const pb::OneofDescriptor* o = d->oneof_decl(i);
    json fields = json::array();
    for (int k = 0; k < o->field_count(); ++k) fields.push_back(o->field(k)->name());
    oneofs.push_back({{"name", o->name()}, {"fields", fields}});
  }
  json fields = json::array();
  for (int i = 0; i < d->field_count(); ++i) fields.push_back(Field(d->field(i)));
  json ranges = json::array();
  // The end of a reserved range is exclusive in the descriptor: "reserved 5 to 7" gives start 5
  // and end 8.
  for (int i = 0; i < d->reserved_range_count(); ++i) {
    ranges.push_back({{"start", d->reserved_range(i)->start}, {"end", d->reserved_range(i)->end}});
  }
  json names = json::array();
  for (int i = 0; i < d->reserved_name_count(); ++i) names.push_back(d->reserved_name(i));
  json nested = json::array();
  // Map entries are nested types too, and have to be passed over here because they are not listed
  // as messages.
  for (int i = 0; i < d->nested_type_count(); ++i) {
    if (!d->nested_type(i)->options().map_entry()) nested.push_back(d->nested_type(i)->full_name());
  }
  json nested_enums = json::array();
  for (int i = 0; i < d->enum_type_count(); ++i) nested_enums.push_back(d->enum_type(i)->full_name());
  out.messages[d->full_name()] = {{"full_name", d->full_name()},
                                  {"name", d->name()},
                                  {"containing_message", Nullable(d->containing_type())},
                                  {"oneofs", oneofs},
                                  {"fields", fields},
                                  {"reserved_ranges", ranges},
                                  {"reserved_names", names},
                                  {"nested_messages", nested},
                                  {"nested_enums", nested_enums}};
  // Enums declared inside a message join the same map as the top-level ones, which SetUp adds.
  for (int i = 0; i < d->enum_type_count(); ++i) out.enums[d->enum_type(i)->full_name()] = Enum(d->enum_type(i));
  for (int i = 0; i < d->nested_type_count(); ++i) Collect(d->nested_type(i), out);
}

// Loads both sides before each test: wire_ from the JSON file, ours_ from the descriptors linked
// in.
class WireContract : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so no test sees an empty wire_.
    if (!std::filesystem::exists(LUNBRIDGE_WIRE_FILE)) GTEST_SKIP() << "no wire file at " << LUNBRIDGE_WIRE_FILE;
    std::ifstream in(LUNBRIDGE_WIRE_FILE);
    wire_ = json::parse(in);
    for (int i = 0; i < File()->message_type_count(); ++i) Collect(File()->message_type(i), ours_);
    // Collect reaches only enums inside messages; those at the top level of the file are added
    // separately.
    for (int i = 0; i < File()->enum_type_count(); ++i) ours_.enums[File()->enum_type(i)->full_name()] = Enum(File()->enum_type(i));
  }

  // Compares two keyed collections entry by entry, naming each difference.
  static void CompareByName(const char* what, const json& want_list, const std::map<std::string, json>& ours) {
    // Keying by full name makes the order of the entries irrelevant. Order inside an entry still
    // matters, as with its fields or enum values, because json arrays compare element by element.
    std::map<std::string, json> want;
    for (const auto& e : want_list) want[e.at("full_name")] = e;
    for (const auto& [name, w] : want) {
      auto it = ours.find(name);
      if (it == ours.end()) {
        ADD_FAILURE() << what << " missing: " << name;
        continue;
      }
      EXPECT_EQ(it->second, w) << what << " " << name << " differs\n ours: " << it->second.dump()
                               << "\n wire: " << w.dump();
    }
    // The first loop finds what is missing or different; this one finds what we have beyond the
    // contract.
    for (const auto& [name, o] : ours) {
      if (!want.count(name)) ADD_FAILURE() << what << " not in CSI v1.1.0: " << name;
    }
  }

  json wire_;
  Facts ours_;
};

TEST_F(WireContract, File) {
  const pb::FileDescriptor* f = File();
  EXPECT_EQ(f->package(), wire_.at("package"));
  EXPECT_EQ(pb::FileDescriptor::SyntaxName(f->syntax()), wire_.at("syntax"));
  json imports = json::array();
  for (int i = 0; i < f->dependency_count(); ++i) imports.push_back(f->dependency(i)->name());
  EXPECT_EQ(imports, wire_.at("imports"));
  EXPECT_EQ(json({{"go_package", f->options().go_package()}}), wire_.at("file_options"));

  json extensions = json::array();
  // For an extension, containing_type() is the message being extended, not the place where the
  // extension is declared.
  for (int i = 0; i < f->extension_count(); ++i) {
    const pb::FieldDescriptor* e = f->extension(i);
    extensions.push_back({{"name", e->name()},
                          {"full_name", e->full_name()},
                          {"number", e->number()},
                          {"extendee", e->containing_type()->full_name()},
                          {"label", Label(e)},
                          {"type", TypeName(e)}});
  }
  EXPECT_EQ(extensions, wire_.at("extensions"));
}

TEST_F(WireContract, Messages) { CompareByName("message", wire_.at("messages"), ours_.messages); }

TEST_F(WireContract, Enums) { CompareByName("enum", wire_.at("enums"), ours_.enums); }

TEST_F(WireContract, MapEntries) {
  std::vector<std::string> want = wire_.at("map_entry_messages");
  std::vector<std::string> ours = ours_.map_entries;
  // Sorted on both sides, because the order of the walk need not be that of the wire file.
  std::sort(want.begin(), want.end());
  std::sort(ours.begin(), ours.end());
  EXPECT_EQ(ours, want);
}

TEST_F(WireContract, SecretFields) {
  std::vector<std::string> ours;
  for (const auto& [name, m] : ours_.messages) {
    for (const auto& f : m.at("fields")) {
      // Field() sets this flag on each field, secret or not, so the lookup cannot fail. Names are
      // built as message and field, such as csi.v1.CreateVolumeRequest.secrets.
      if (f.at("csi_secret")) ours.push_back(name + "." + f.at("name").get<std::string>());
    }
  }
  std::vector<std::string> want = wire_.at("secret_fields");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ours, want);
}

// The gRPC path is built from the service's full name and the method, as in
// /csi.v1.Identity/GetPluginInfo. A changed package or name would therefore show here as well.
TEST_F(WireContract, ServicesAndMethods) {
  std::map<std::string, json> ours;
  for (int i = 0; i < File()->service_count(); ++i) {
    const pb::ServiceDescriptor* s = File()->service(i);
    json methods = json::array();
    for (int k = 0; k < s->method_count(); ++k) {
      const pb::MethodDescriptor* m = s->method(k);
      methods.push_back({{"name", m->name()},
                         {"grpc_path", "/" + s->full_name() + "/" + m->name()},
                         {"request_type", m->input_type()->full_name()},
                         {"response_type", m->output_type()->full_name()},
                         {"client_streaming", m->client_streaming()},
                         {"server_streaming", m->server_streaming()}});
    }
    ours[s->full_name()] = {{"name", s->name()}, {"full_name", s->full_name()}, {"methods", methods}};
  }
  CompareByName("service", wire_.at("services"), ours);
}

// The totals stand apart from the lists in the wire file, so they also catch a list that was cut
// short. The first count includes nested messages, the second only top-level ones, and neither
// includes nested map entries.
TEST_F(WireContract, Counts) {
  const json& c = wire_.at("counts");
  EXPECT_EQ(ours_.messages.size(), c.at("messages").get<size_t>());
  EXPECT_EQ(File()->message_type_count(), c.at("messages_top_level").get<int>());
  EXPECT_EQ(ours_.map_entries.size(), c.at("map_entry_messages_omitted").get<size_t>());
  EXPECT_EQ(ours_.enums.size(), c.at("enums").get<size_t>());
  EXPECT_EQ(File()->service_count(), c.at("services").get<int>());
}

}  // namespace
