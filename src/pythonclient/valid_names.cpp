/*
 * Checks and repairs the UTF-8 of the text in any protobuf message by walking it with reflection,
 * so new message types need no code here. MakeTextValid hands eachText a repair function to apply
 * to each string value found; HasValidText makes a read-only walk of its own and stops at the
 * first bad value. Both descend into nested messages by recursion.
 */
#include "pythonclient/valid_names.h"

#include <functional>
#include <string>
#include <vector>

#include "base/utf8.h"

namespace velmo::pythonclient {

namespace pb = google::protobuf;

namespace {

// Calls visit on each text value of msg, which may change it. A Struct's values are text fields
// of nested messages, so they are reached the same way.
void eachText(pb::Message* msg, const std::function<void(std::string&)>& visit) {
  const pb::Reflection* r = msg->GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  // ListFields gives only fields that are set, so MutableMessage below creates no empty
  // submessages.
  r->ListFields(*msg, &fields);
  for (const pb::FieldDescriptor* f : fields) {
    // Tests type(), not cpp_type(), because bytes fields share the string C++ type and must keep
    // their raw content.
    if (f->type() == pb::FieldDescriptor::TYPE_STRING) {
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(*msg, f); ++i) {
          std::string value = r->GetRepeatedString(*msg, f, i);
          visit(value);
          r->SetRepeatedString(msg, f, i, value);
        }
      } else {
        std::string value = r->GetString(*msg, f);
        visit(value);
        r->SetString(msg, f, value);
      }
    } else if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        // Map entries show up here as repeated messages, so the keys of a Struct are visited like
        // its values.
        for (int i = 0; i < r->FieldSize(*msg, f); ++i) {
          eachText(r->MutableRepeatedMessage(msg, f, i), visit);
        }
      } else {
        eachText(r->MutableMessage(msg, f), visit);
      }
    }
  }
}

}  // namespace

bool HasValidText(const pb::Message& msg) {
  const pb::Reflection* r = msg.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  r->ListFields(msg, &fields);
  for (const pb::FieldDescriptor* f : fields) {
    if (f->type() == pb::FieldDescriptor::TYPE_STRING) {
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(msg, f); ++i) {
          if (!base::IsValidUtf8(r->GetRepeatedString(msg, f, i))) return false;
        }
      } else if (!base::IsValidUtf8(r->GetString(msg, f))) {
        return false;
      }
    } else if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(msg, f); ++i) {
          if (!HasValidText(r->GetRepeatedMessage(msg, f, i))) return false;
        }
      } else if (!HasValidText(r->GetMessage(msg, f))) {
        return false;
      }
    }
  }
  return true;
}

void MakeTextValid(pb::Message* msg) {
  eachText(msg, [](std::string& value) {
    if (!base::IsValidUtf8(value)) value = base::ValidUtf8(value);
  });
}

}  // namespace velmo::pythonclient
