/*
 * Turns collected bytes into packets and compares a packet with one written as text. Both helpers
 * suit tests: the first reports a failure itself, the second returns a description for the caller
 * to check.
 */
#include "testing/trace_decoding.h"

#include <string>
#include <vector>

#include "google/protobuf/text_format.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"
#include "testing/trace_check.h"

namespace qel_testing {

std::vector<trace::TracePacket> DecodeTracePackets(const std::string& bytes) {
  std::vector<trace::TracePacket> packets;
  std::string error;
  EXPECT_TRUE(ParseTracePackets(bytes, &packets, &error)) << error;
  return packets;
}

std::string DiffPacket(const trace::TracePacket& actual,
                       const std::string& expected_text) {
  trace::TracePacket expected;
  if (!google::protobuf::TextFormat::ParseFromString(expected_text,
                                                     &expected)) {
    return "bad expectation: " + expected_text;
  }
  // Works on a copy, so the closing "actual:" text still shows the sequence fields that the
  // comparison ignored.
  trace::TracePacket compared = actual;
  if (!expected.has_trusted_packet_sequence_id()) {
    compared.clear_trusted_packet_sequence_id();
  }
  if (!expected.has_first_packet_on_sequence()) {
    compared.clear_first_packet_on_sequence();
  }
  if (!expected.has_previous_packet_dropped()) {
    compared.clear_previous_packet_dropped();
  }
  std::string diff;
  google::protobuf::util::MessageDifferencer differencer;
  // Has to be set before Compare, which fills `diff` as it runs.
  differencer.ReportDifferencesToString(&diff);
  if (differencer.Compare(expected, compared)) return "";
  return diff + "actual: " + actual.ShortDebugString();
}

}  // namespace qel_testing
