// Any text that reads as a frame must write back to a text that reads as the same frame; and the
// frame reader must agree, frame for frame and message for message, with the same record read
// through the generic located tree.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/json/reader.hpp"
#include "core/protocol/frame.hpp"

namespace {

// The length goes in through %.*s because the fuzzer's text has no terminating zero. The abort is
// what makes the fuzzer record the input.
[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

// The reference reading: it fills a Frame member by member and returns the first JsonError through
// TRY. It does not judge pv, so a frame of another version still reads here and the caller has to
// allow for that.
qv::Result<qv::Frame, qv::JsonError> read_with_tree(std::string_view text) {
  auto doc = TRY(qv::json::parse_located(text));
  qv::Frame f;
  std::size_t kind = 0;
  using qv::json::Status;
  using qv::json::ValueRef;
  TRY_VOID(ValueRef(doc).read_object(
      "struct Frame", {
                          qv::json::required("pv", f.pv),
                          qv::json::required("kind",
                                             [&](const ValueRef& v) -> Status {
                                               // The index of the matching name, cast to FrameKind
                                               // below; the name table must therefore keep the
                                               // order of the enumerators.
                                               kind = TRY(v.variant(qv::kFrameKindNames));
                                               return {};
                                             }),
                          qv::json::required("mid", f.mid),
                          qv::json::optional("from", f.from),
                          qv::json::optional("to", f.to),
                          qv::json::optional("ts", f.ts),
                          qv::json::optional("payload",
                                             [&](const ValueRef& v) -> Status {
                                               f.payload = v.value();
                                               return {};
                                             }),
                          qv::json::defaulted("store", f.store),
                      }));
  f.kind = static_cast<qv::FrameKind>(kind);
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto frame = qv::parse_frame(text);
  auto reference = read_with_tree(text);

  if (!reference.ok()) {
    // Both readers must refuse, and with the same error once the tree's is wrapped as serde.
    if (frame.ok() || frame.error() != qv::CoreError::serde(reference.error()))
      fail("reader and tree disagree on a fault", text);
    return 0;
  }
  if (!frame.ok()) {
    const qv::CoreError& e = frame.error();
    // Two refusals are legitimate after the tree has read the text: pv 2 must give
    // unsupported_version(2), while pv 1 may only fail with a Format error.
    const bool expected = reference->pv != 1
                              ? e == qv::CoreError::unsupported_version(reference->pv)
                              : e.kind == qv::CoreErrorKind::Format;
    if (!expected) fail("reader refused what the tree read", text);
    return 0;
  }
  if (!(*frame == *reference)) fail("reader and tree read different frames", text);

  auto written = qv::serialize_frame(*frame);
  if (!written.ok()) fail("frame does not write", text);
  // A second parse compares frames rather than texts, since the input may be spaced or ordered
  // differently from what is written.
  auto again = qv::parse_frame(*written);
  if (!again.ok() || !(*again == *frame)) fail("round trip differs", *written);
  return 0;
}
