#include "pkg/platform/message_text.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/json_util.h>

#include <exception>
#include <map>
#include <nlohmann/json.hpp>

namespace lunbridge::platform {
namespace {

namespace pb = google::protobuf;
using Json = nlohmann::ordered_json;

// The extension that marks secret fields; looked up in the pool the message
// was built from, so that it is found whichever CSI library defined it.
bool IsSecret(const pb::FieldDescriptor* field) {
  const pb::FieldDescriptor* mark = field->file()->pool()->FindExtensionByName("csi.v1.csi_secret");
  if (mark == nullptr || mark->type() != pb::FieldDescriptor::TYPE_BOOL) return false;
  const pb::FieldOptions& opts = field->options();
  const pb::Reflection* r = opts.GetReflection();
  return r->HasField(opts, mark) && r->GetBool(opts, mark);
}

bool HidesAcl(const pb::FieldDescriptor* field) {
  return field->is_map() && (field->name() == "parameters" || field->name() == "volume_context");
}

void Strip(const pb::Descriptor* type, Json& obj);

// Map entries come out in hash order; sorted keys keep the lines stable.
void sortKeys(Json& obj) {
  std::map<std::string, Json> sorted;
  for (auto& [k, v] : obj.items()) sorted.emplace(k, std::move(v));
  Json out = Json::object();
  for (auto& [k, v] : sorted) out[k] = std::move(v);
  obj = std::move(out);
}

// A value of a message-typed field: well-known types render as plain JSON
// values, not objects, and carry nothing to hide.
void StripValue(const pb::Descriptor* type, Json& v) {
  if (v.is_object()) Strip(type, v);
}

void Strip(const pb::Descriptor* type, Json& obj) {
  for (int i = 0; i < type->field_count(); ++i) {
    const pb::FieldDescriptor* f = type->field(i);
    auto it = obj.find(f->name());
    if (it == obj.end()) continue;
    if (IsSecret(f)) {
      *it = kStripped;
      continue;
    }
    if (HidesAcl(f) && it->is_object()) {
      if (auto acl = it->find("acl"); acl != it->end()) *acl = kStripped;
    }
    if (f->is_map() && it->is_object()) sortKeys(*it);
    if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (f->is_map()) {
      const pb::FieldDescriptor* value = f->message_type()->map_value();
      if (value->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE || !it->is_object()) continue;
      for (auto& [k, v] : it->items()) StripValue(value->message_type(), v);
    } else if (f->is_repeated()) {
      if (!it->is_array()) continue;
      for (auto& v : *it) StripValue(f->message_type(), v);
    } else {
      StripValue(f->message_type(), *it);
    }
  }
}

std::string Failure(const pb::Message& msg, std::string_view why) {
  return "<" + msg.GetTypeName() + ": cannot render: " + std::string(why) + ">";
}

}  // namespace

std::string RenderStripped(const pb::Message& msg) {
  pb::util::JsonPrintOptions opts;
  opts.preserve_proto_field_names = true;
  std::string text;
  if (const auto st = pb::util::MessageToJsonString(msg, &text, opts); !st.ok()) {
    return Failure(msg, st.ToString());
  }
  try {
    Json doc = Json::parse(text);
    if (doc.is_object()) Strip(msg.GetDescriptor(), doc);
    // Bytes that are no valid UTF-8 are replaced rather than failing the line.
    return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Failure(msg, e.what());
  }
}

}  // namespace lunbridge::platform
