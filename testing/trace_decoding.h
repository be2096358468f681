// Decoding of the bytes a tracing session collected, for tests that check
// trace output against testing/trace_test.proto.
#ifndef TESTING_TRACE_DECODING_H_
#define TESTING_TRACE_DECODING_H_

#include <string>
#include <vector>

#include "testing/trace_test.pb.h"

namespace qel_testing {

// The packets of a serialised Trace. Fails the current test when the bytes
// do not parse or a message holds fields the .proto does not know.
std::vector<trace::TracePacket> DecodeTracePackets(const std::string& bytes);

// Empty when `actual` equals the packet written in text format as
// `expected_text`; otherwise a description of the difference. The sequence
// fields (id, first-packet and loss marks) are ignored unless
// `expected_text` sets them.
std::string DiffPacket(const trace::TracePacket& actual,
                       const std::string& expected_text);

}  // namespace qel_testing

#endif  // TESTING_TRACE_DECODING_H_
