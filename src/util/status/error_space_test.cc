/*
 * Pins down the bytes of the error-space payload, the answers of the registry and the status
 * operations built on both. The decoder is fed hand-written bytes and the encoder is compared with
 * literal ones, so a mistake shared by the two cannot cancel itself out. The registry belongs to
 * the whole process: a space registered in one test stays there for the tests that run after it,
 * which is why the added spaces have static storage and names of their own. The last test
 * exercises the generated protocol buffer messages alone.
 */
#include "util/status/error_space.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "absl/base/internal/strerror.h"
#include "absl/status/status.h"
#include "absl/strings/cord.h"
#include "absl/strings/match.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "util/status/message_set.pb.h"
#include "util/status/status.h"
#include "util/status/status_payload.pb.h"

namespace util {
namespace {

using ::testing::ElementsAre;

constexpr char kPosixName[] = "util::PosixErrorSpace";

// `head` takes ints because a byte such as 0xff does not fit a signed char in a braced list. Zero
// bytes in it are kept, whereas a string built from a plain literal would end at the first one.
std::string Payload(std::initializer_list<int> head, absl::string_view tail) {
  std::string bytes;
  for (int b : head) bytes.push_back(static_cast<char>(b));
  bytes.append(tail.data(), tail.size());
  return bytes;
}

// Each decode reads from a copy placed at the very end of a heap block, so
// that ASan catches a read past the payload.
absl::optional<DecodedErrorSpacePayload> DecodeTight(const std::string& bytes) {
  std::unique_ptr<char[]> block(new char[bytes.size()]);
  if (!bytes.empty()) std::memcpy(block.get(), bytes.data(), bytes.size());
  // The cord refers to the block without copying it, and the empty releaser leaves the freeing to
  // `block`, which is declared first and so outlives the cord.
  absl::Cord cord = absl::MakeCordFromExternal(
      absl::string_view(block.get(), bytes.size()), [] {});
  return DecodeErrorSpacePayload(cord);
}

TEST(DecodeErrorSpacePayload, AcceptsBothFieldsInEitherOrder) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected_name;
    int expected_code;
  };
  // 0x15 is 21, the length of the POSIX space's name. In the five-byte code, four groups of seven
  // ones and a final 0x0f make 0xffffffff, which comes back as -1. The last two rows show that an
  // empty name counts as present.
  const Case kCases[] = {
      {"code then name", Payload({0x08, 0x02, 0x12, 0x15}, kPosixName),
       kPosixName, 2},
      {"name then code", Payload({0x12, 0x15}, kPosixName) + "\x08\x02",
       kPosixName, 2},
      {"later fields win",
       Payload({0x08, 0x01, 0x12, 0x01}, "a") + Payload({0x12, 0x01}, "b") +
           Payload({0x08, 0x07}, ""),
       "b", 7},
      {"five-byte code",
       Payload({0x08, 0xff, 0xff, 0xff, 0xff, 0x0f, 0x12, 0}, ""), "", -1},
      {"empty name", Payload({0x12, 0x00, 0x08, 0x00}, ""), "", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    absl::optional<DecodedErrorSpacePayload> decoded = DecodeTight(c.bytes);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->name, c.expected_name);
    EXPECT_EQ(decoded->code, c.expected_code);
  }
}

TEST(DecodeErrorSpacePayload, RejectsEveryMalformedForm) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The rows that cut a varint short put a complete field first, so the damaged one alone can
  // cause the rejection. 0x18 would be field 3, which is refused even after both known fields. The
  // six-byte varint already fails at its fifth byte, 0x80, which is above 0x0f. "length past the
  // end" claims five bytes where four follow.
  const Case kCases[] = {
      {"empty", ""},
      {"code only", Payload({0x08, 0x02}, "")},
      {"name only", Payload({0x12, 0x01}, "a")},
      {"third tag", Payload({0x08, 0x02, 0x12, 0x01}, "a") + "\x18\x01"},
      {"six-byte varint",
       Payload({0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x12, 0x00}, "")},
      {"fifth byte above 15",
       Payload({0x08, 0x80, 0x80, 0x80, 0x80, 0x10, 0x12, 0x00}, "")},
      {"code varint cut short", Payload({0x12, 0x00, 0x08, 0x80}, "")},
      {"tag without value", Payload({0x12, 0x00, 0x08}, "")},
      {"length varint cut short", Payload({0x08, 0x00, 0x12, 0x80}, "")},
      {"length past the end", Payload({0x08, 0x00, 0x12, 0x05}, "abcd")},
      {"huge length",
       Payload({0x08, 0x00, 0x12, 0xff, 0xff, 0xff, 0xff, 0x0f}, "ab")},
      {"zero tag", Payload({0x00, 0x08, 0x00, 0x12, 0x00}, "")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(DecodeTight(c.bytes).has_value());
  }
}

absl::Status WithPayload(const std::string& bytes) {
  // The code must be an error: SetPayload does nothing on an OK status.
  absl::Status status(absl::StatusCode::kInternal, "m");
  status.SetPayload(kErrorSpacePayloadTypeUrl, absl::Cord(bytes));
  return status;
}

TEST(ErrorSpacePayloadPrinter, PrintsSpaceAndCodeText) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  // The errno text is computed, not spelled out, because it differs between platforms. For an
  // unregistered space the printed name is that of the fallback, so "xyz" does not appear.
  const Case kCases[] = {
      {"errno space", Payload({0x08, 0x02, 0x12, 0x15}, kPosixName),
       std::string(kPosixName) + "::" + absl::base_internal::StrError(2)},
      {"unregistered space", Payload({0x08, 0x05, 0x12, 0x03}, "xyz"),
       "UnknownErrorSpace::UNKNOWN (code=5)"},
      {"unregistered space, code 0", Payload({0x08, 0x00, 0x12, 0x03}, "xyz"),
       "UnknownErrorSpace::OK"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorSpacePayloadPrinter(kErrorSpacePayloadTypeUrl,
                                       absl::Cord(c.bytes)),
              c.expected);
    // Installed at load, so status texts show it.
    EXPECT_TRUE(absl::StrContains(
        StatusToString(WithPayload(c.bytes)),
        absl::StrCat(" [", kErrorSpacePayloadTypeUrl, "='", c.expected, "']")));
  }
  // These bytes would decode (code 2, empty name), so only the type URL can be the reason for
  // nullopt.
  EXPECT_EQ(
      ErrorSpacePayloadPrinter("type.test/other",
                               absl::Cord(Payload({0x08, 0x02, 0x12, 0}, ""))),
      absl::nullopt);
  // A lone code tag without its value: the type URL is right, but decoding fails.
  EXPECT_EQ(
      ErrorSpacePayloadPrinter(kErrorSpacePayloadTypeUrl, absl::Cord("\x08")),
      absl::nullopt);
  // After the printer declines, the status text falls back to the escaped bytes.
  EXPECT_TRUE(absl::StrContains(StatusToString(WithPayload("\x08")),
                                "ErrorSpacePayload='\\x08']"));
}

TEST(ErrorSpaceRegistry, FindsTheSpacesRegisteredAtLoadAndLater) {
  EXPECT_EQ(FindErrorSpace("generic"), GenericErrorSpace());
  EXPECT_EQ(FindErrorSpace(kPosixName), PosixErrorSpace());
  EXPECT_EQ(FindErrorSpace("UnknownErrorSpace"), UnknownErrorSpace());
  EXPECT_EQ(FindErrorSpace("never registered"), nullptr);
  // The lookups in between have frozen the registry if nothing had before; the answer must stay
  // the same.
  EXPECT_EQ(FindErrorSpace("generic"), GenericErrorSpace());

  // Static because the registry keeps the pointer for the rest of the process.
  static constexpr ErrorSpace kLate = {
      [] { return std::string("test::LateSpace"); },
      [](int code) { return absl::StrCat("late ", code); },
      [](int) { return absl::StatusCode::kAborted; }};
  // The load-time map is frozen by now, so this getter is called at once and its space goes into
  // the late map.
  EXPECT_TRUE(RegisterErrorSpace([] { return &kLate; }));
  EXPECT_EQ(FindErrorSpace("test::LateSpace"), &kLate);
  // A late "generic" never shadows the real one.
  static constexpr ErrorSpace kFakeGeneric = {
      [] { return std::string("generic"); }, kLate.code_to_string,
      kLate.canonical_code};
  // Registration reports true even though a space with this name is dropped.
  EXPECT_TRUE(RegisterErrorSpace([] { return &kFakeGeneric; }));
  EXPECT_EQ(FindErrorSpace("generic"), GenericErrorSpace());
}

TEST(ErrorSpaces, CodeTextsAndCanonicalCodes) {
  struct Case {
    const ErrorSpace* space;
    int code;
    std::string text;
    absl::StatusCode canonical;
  };
  // 16 and 17 lie on either side of the end of the canonical range. 20 has a text of its own but,
  // like 17, maps to UNKNOWN. Errno 200 has no canonical counterpart, so it gives UNKNOWN as well.
  const Case kCases[] = {
      {GenericErrorSpace(), 0, "OK", absl::StatusCode::kOk},
      {GenericErrorSpace(), 5, "NOT_FOUND", absl::StatusCode::kNotFound},
      {GenericErrorSpace(), 16, "UNAUTHENTICATED",
       absl::StatusCode::kUnauthenticated},
      {GenericErrorSpace(), 17, "17", absl::StatusCode::kUnknown},
      {GenericErrorSpace(), 20, "UNKNOWN", absl::StatusCode::kUnknown},
      {GenericErrorSpace(), -3, "-3", absl::StatusCode::kUnknown},
      {PosixErrorSpace(), ENOENT, absl::base_internal::StrError(ENOENT),
       absl::StatusCode::kNotFound},
      {PosixErrorSpace(), 200, absl::base_internal::StrError(200),
       absl::StatusCode::kUnknown},
      {UnknownErrorSpace(), 0, "OK", absl::StatusCode::kOk},
      {UnknownErrorSpace(), 9, "UNKNOWN (code=9)", absl::StatusCode::kUnknown},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.space->name() + " " + std::to_string(c.code));
    EXPECT_EQ(c.space->code_to_string(c.code), c.text);
    EXPECT_EQ(c.space->canonical_code(c.code), c.canonical);
  }
}

TEST(MakeStatusInSpace, CarriesSpaceAndCodeExceptInTheGenericSpace) {
  const absl::Status in_posix = MakeStatusInSpace(
      PosixErrorSpace(), ENOENT, "open", absl::nullopt, 10, "a.cc");
  EXPECT_EQ(in_posix.code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(in_posix.message(), "open");
  const ErrorSpaceAndCode found = GetErrorSpaceAndCode(in_posix);
  EXPECT_EQ(found.space, PosixErrorSpace());
  EXPECT_EQ(found.code, ENOENT);
  // The one location is the line and file passed in above.
  EXPECT_EQ(StatusSourceLocations(in_posix).size(), 1u);

  // An explicit canonical code wins over the space's mapping, which would give NOT_FOUND.
  const absl::Status chosen = MakeStatusInSpace(
      PosixErrorSpace(), ENOENT, "open", absl::StatusCode::kAborted, 10, "a");
  EXPECT_EQ(chosen.code(), absl::StatusCode::kAborted);

  // In the generic space 13 is itself the canonical number of INTERNAL, so the status needs no
  // payload to keep it.
  const absl::Status generic = MakeStatusInSpace(
      GenericErrorSpace(), 13, "inner", absl::nullopt, 10, "a.cc");
  EXPECT_EQ(generic.code(), absl::StatusCode::kInternal);
  EXPECT_FALSE(generic.GetPayload(kErrorSpacePayloadTypeUrl).has_value());
  // Code 0 means OK in whatever space it is given, and the message does not change that.
  EXPECT_TRUE(
      MakeStatusInSpace(PosixErrorSpace(), 0, "x", absl::nullopt, 10, "a.cc")
          .ok());

  // Without a payload the canonical code doubles as the code in the generic space.
  const ErrorSpaceAndCode plain =
      GetErrorSpaceAndCode(absl::Status(absl::StatusCode::kAborted, "x"));
  EXPECT_EQ(plain.space, GenericErrorSpace());
  EXPECT_EQ(plain.code, static_cast<int>(absl::StatusCode::kAborted));
}

TEST(AnnotateStatus, JoinsTextAndKeepsEverythingElse) {
  // The status gets one of each thing that must survive: a space with its code, two source
  // locations, a foreign payload and a stack-trace payload.
  absl::Status status = MakeStatusInSpace(PosixErrorSpace(), EBUSY, "open",
                                          absl::nullopt, 10, "a.cc");
  AddSourceLocationIfError(&status, 20, "b.cc");
  status.SetPayload("type.test/p", absl::Cord("v"));
  // The payload is only compared as a whole, so the content of the record does not matter.
  status.SetPayload(kStackTracePayloadKey,
                    absl::Cord(std::string(kStackTraceRecordSize, '\0')));

  const absl::Status annotated = AnnotateStatus(status, "while mapping");
  EXPECT_EQ(annotated.code(), status.code());
  EXPECT_EQ(annotated.message(), "open; while mapping");
  EXPECT_EQ(GetErrorSpaceAndCode(annotated).space, PosixErrorSpace());
  EXPECT_EQ(GetErrorSpaceAndCode(annotated).code, EBUSY);
  EXPECT_EQ(annotated.GetPayload("type.test/p"), absl::Cord("v"));
  EXPECT_EQ(annotated.GetPayload(kStackTracePayloadKey),
            status.GetPayload(kStackTracePayloadKey));
  // Still two, in the old order: annotating adds no location of its own. The assertion also guards
  // the index below.
  ASSERT_EQ(StatusSourceLocations(annotated).size(), 2u);
  EXPECT_EQ(StatusSourceLocations(annotated)[1].line, 20u);

  // No error-space payload here, so the rebuild goes through the generic space. With no message to
  // join, the "; " is left out too.
  const absl::Status no_message =
      AnnotateStatus(absl::Status(absl::StatusCode::kAborted, ""), "text");
  EXPECT_EQ(no_message.code(), absl::StatusCode::kAborted);
  EXPECT_EQ(no_message.message(), "text");

  EXPECT_EQ(AnnotateStatus(status, "").message(), "open");
  EXPECT_TRUE(AnnotateStatus(absl::OkStatus(), "text").ok());
}

TEST(RestoreStatusCode, RebuildsOnlyAChangedCodeOutsideTheGenericSpace) {
  // Made as ABORTED although ENOENT maps to NOT_FOUND, so a code that was kept can be told from
  // one that was mapped.
  absl::Status status = MakeStatusInSpace(PosixErrorSpace(), ENOENT, "open",
                                          absl::StatusCode::kAborted, 10, "a");
  RestoreStatusCode(absl::StatusCode::kDataLoss, &status);
  EXPECT_EQ(status.code(), absl::StatusCode::kDataLoss);
  EXPECT_EQ(status.message(), "open");
  EXPECT_EQ(GetErrorSpaceAndCode(status).code, ENOENT);
  EXPECT_EQ(StatusSourceLocations(status).size(), 1u);

  // OK asks for the space's own mapping, so the result is NOT_FOUND and not the ABORTED the status
  // began with.
  RestoreStatusCode(absl::StatusCode::kOk, &status);
  EXPECT_EQ(status.code(), absl::StatusCode::kNotFound);

  // In the generic space the code is the canonical code, so restoring another would change the
  // error itself; the status stays as it is.
  absl::Status generic(absl::StatusCode::kInternal, "x");
  RestoreStatusCode(absl::StatusCode::kAborted, &generic);
  EXPECT_EQ(generic.code(), absl::StatusCode::kInternal);
}

TEST(RestoreStatusCode, KeepsAFailureWhoseSpaceMapsItsCodeToOk) {
  static constexpr ErrorSpace kMapsToOk = {
      [] { return std::string("test::MapsToOkSpace"); },
      [](int code) { return absl::StrCat("code ", code); },
      [](int) { return absl::StatusCode::kOk; }};
  // The space is found again by the name in the payload. Unregistered, it would be replaced by
  // UnknownErrorSpace, which also maps 5 to UNKNOWN, and the checks on the code would pass without
  // reaching this mapping.
  ASSERT_TRUE(RegisterErrorSpace([] { return &kMapsToOk; }));

  absl::Status status =
      MakeStatusInSpace(&kMapsToOk, 5, "x", absl::nullopt, 10, "a.cc");
  EXPECT_EQ(status.code(), absl::StatusCode::kUnknown);
  // Made as ABORTED so that the restore has something to change; the first status is UNKNOWN
  // already.
  status = MakeStatusInSpace(&kMapsToOk, 5, "x", absl::StatusCode::kAborted, 10,
                             "a.cc");
  RestoreStatusCode(absl::StatusCode::kOk, &status);
  EXPECT_EQ(status.code(), absl::StatusCode::kUnknown);
  EXPECT_EQ(status.message(), "x");
  EXPECT_EQ(GetErrorSpaceAndCode(status).code, 5);
}

TEST(EncodeErrorSpacePayload, WritesCodeThenNameAsVarintFields) {
  // 200 bytes exceed the 116 that fit beside the fields in the encoder's stack buffer, so this
  // name takes the heap path.
  static const std::string kLongName(200, 'n');
  static constexpr ErrorSpace kLong = {
      [] { return kLongName; }, [](int code) { return absl::StrCat(code); },
      [](int) { return absl::StatusCode::kAborted; }};
  struct Case {
    const ErrorSpace* space;
    int code;
    std::string expected;
  };
  // 300 is AC 02, and the name length 200 is C8 01: 72 + 128. -1 takes five bytes. None of the
  // expected strings contains a zero byte, so building them from literals does not cut them short.
  // kLong is not registered, as encoding reads the space directly.
  const Case kCases[] = {
      {PosixErrorSpace(), ENOENT, std::string("\x08\x02\x12\x15") + kPosixName},
      {&kLong, 300, std::string("\x08\xac\x02\x12\xc8\x01") + kLongName},
      {&kLong, -1,
       std::string("\x08\xff\xff\xff\xff\x0f\x12\xc8\x01") + kLongName},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    absl::Status status(absl::StatusCode::kInternal, "x");
    EncodeErrorSpacePayload(c.space, c.code, &status);
    EXPECT_EQ(status.GetPayload(kErrorSpacePayloadTypeUrl),
              absl::Cord(c.expected));
  }
}

TEST(NonMessageSetPayload, TravelsAsAMessageSetExtension) {
  NonMessageSetPayload payload;
  AnyPayload* any = payload.add_payloads();
  // "a" and "b" are hex digits, hence the split literals below: "\x01a" would be read as a single
  // escape.
  any->set_type_url("a");
  any->set_value("b");
  // The field layout of the well-known Any.
  EXPECT_EQ(any->SerializeAsString(),
            "\x0a\x01"
            "a"
            "\x12\x01"
            "b");

  proto2::bridge::MessageSet set;
  *set.MutableExtension(NonMessageSetPayload::message_set_extension) = payload;
  // Parsing into a second set shows that the extension survives as wire bytes and is not just read
  // back from the object that set it.
  proto2::bridge::MessageSet parsed;
  ASSERT_TRUE(parsed.ParseFromString(set.SerializeAsString()));
  ASSERT_TRUE(parsed.HasExtension(NonMessageSetPayload::message_set_extension));
  const NonMessageSetPayload& back =
      parsed.GetExtension(NonMessageSetPayload::message_set_extension);
  ASSERT_EQ(back.payloads_size(), 1);
  EXPECT_EQ(back.payloads(0).value(), "b");
}

}  // namespace
}  // namespace util
