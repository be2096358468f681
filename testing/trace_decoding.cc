#include "testing/trace_decoding.h"

#include <string>
#include <vector>

#include "google/protobuf/descriptor.h"
#include "google/protobuf/message.h"
#include "google/protobuf/text_format.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"

namespace qel_testing {
namespace {

using ::google::protobuf::FieldDescriptor;
using ::google::protobuf::Message;
using ::google::protobuf::Reflection;

bool HasUnknownFields(const Message& message) {
  const Reflection* reflection = message.GetReflection();
  if (!reflection->GetUnknownFields(message).empty()) return true;
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (field->is_repeated()) {
      for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
        if (HasUnknownFields(
                reflection->GetRepeatedMessage(message, field, i))) {
          return true;
        }
      }
    } else if (HasUnknownFields(reflection->GetMessage(message, field))) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<trace::TracePacket> DecodeTracePackets(const std::string& bytes) {
  trace::Trace decoded;
  EXPECT_TRUE(decoded.ParseFromString(bytes)) << "not a serialised Trace";
  EXPECT_FALSE(HasUnknownFields(decoded)) << decoded.DebugString();
  return {decoded.packet().begin(), decoded.packet().end()};
}

std::string DiffPacket(const trace::TracePacket& actual,
                       const std::string& expected_text) {
  trace::TracePacket expected;
  if (!google::protobuf::TextFormat::ParseFromString(expected_text,
                                                     &expected)) {
    return "bad expectation: " + expected_text;
  }
  trace::TracePacket compared = actual;
  if (!expected.has_trusted_packet_sequence_id()) {
    compared.clear_trusted_packet_sequence_id();
  }
  std::string diff;
  google::protobuf::util::MessageDifferencer differencer;
  differencer.ReportDifferencesToString(&diff);
  if (differencer.Compare(expected, compared)) return "";
  return diff + "actual: " + actual.ShortDebugString();
}

}  // namespace qel_testing
