// The pure pieces of a file transfer: chunking, the header, "ready", file names, signals and
// the event payloads.
#include <gtest/gtest.h>

#include "app/messaging/file_protocol.hpp"
#include "app/transfer/file_events.hpp"
#include "app/transfer/signal.hpp"
#include "core/json/reader.hpp"

namespace qv::rtc {
namespace {

// Full chunks of 16384 bytes, then the remainder: 40000 is 2 × 16384 + 7232, and 16385 leaves a
// last chunk of one byte. An exact multiple has no empty chunk at its end, and an empty file has
// no chunks at all.
TEST(FileChannel, ChunkLengths) {
  struct Case {
    std::uint64_t size;
    std::vector<std::size_t> chunks;
  };
  const Case cases[] = {
      {0, {}}, {1, {1}}, {16384, {16384}}, {16385, {16384, 1}}, {40000, {16384, 16384, 7232}}};
  for (const auto& c : cases) EXPECT_EQ(chunk_lengths(c.size), c.chunks) << c.size;
}

TEST(FileChannel, HeaderTextAndEscaping) {
  // The name mixes what JSON must escape (quote, backslash, newline, a control character) with
  // text that stays as plain UTF-8. The \x01 escape ends there only because the next character is
  // not a hex digit; a letter such as "a" in that place would be read as part of it.
  FileHeader h = file_meta("m-1", "a\"b\\c\n\x01文件.txt", 5);
  EXPECT_EQ(serialize_file_header(h),
            R"({"t":"fmeta","mid":"m-1","name":"a\"b\\c\n\u0001文件.txt","size":5})");
  auto back = parse_file_header(serialize_file_header(h));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->t, "fmeta");
  EXPECT_EQ(back->name, h.name);
  EXPECT_EQ(back->size, 5u);
  // The closing header still writes all four fields, since the parser refuses a header that lacks
  // one.
  EXPECT_EQ(serialize_file_header(file_done()), R"({"t":"fdone","mid":"","name":"","size":0})");
}

// A header is a JSON object with t, mid and name as strings and size as a non-negative number. Key
// order and extra keys don't matter, and an array with the same values is refused. The text
// "ready" travels on the same channel and must not be taken for a header.
TEST(FileChannel, WhichTextsAreHeaders) {
  struct Case {
    const char* text;
    bool header;
  };
  const Case cases[] = {
      {R"({"t":"fmeta","mid":"m","name":"n","size":3})", true},
      {R"({"size":0,"name":"","mid":"","t":"fdone","extra":[1]})", true},
      {R"({"t":"other","mid":"","name":"","size":0})", true},  // read, then ignored by its t
      {"ready", false},
      {R"({"t":"fmeta","mid":"m","name":"n"})", false},
      {R"({"t":"fmeta","mid":"m","name":"n","size":-1})", false},
      {R"({"t":"fmeta","mid":"m","name":"n","size":"3"})", false},
      {R"({"t":"fmeta","mid":1,"name":"n","size":3})", false},
      {R"(["fmeta","m","n",3])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_file_header(c.text).has_value(), c.header) << c.text;
}

// The five bytes may stand anywhere in the message, even among invalid UTF-8, but must be adjacent
// and in lower case.
TEST(FileChannel, WhatCountsAsReady) {
  struct Case {
    std::string bytes;
    bool ready;
  };
  const Case cases[] = {
      {"ready", true},          {"peer is ready now", true}, {"\xff\xfeready\xc3", true},
      {"Ready", false},         {"rea", false},              {"dy", false},
      {"", false},              {"read y", false},
  };
  for (const auto& c : cases) {
    auto* p = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
    EXPECT_EQ(is_peer_ready(std::span(p, c.bytes.size())), c.ready) << c.bytes;
  }
}

// Letters, numbers, dots, hyphens and underscores stay, and each other character becomes one
// underscore, however many bytes it takes. In "C:\Windows" the colon and the backslash give two.
// Dots survive, so "../etc/passwd" loses its separators but keeps "..". An empty name stays empty;
// no substitute is made up here.
TEST(FileNames, Sanitize) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"report-1.final_v2.txt", "report-1.final_v2.txt"},
      {"a b(1).txt", "a_b_1_.txt"},
      {"../etc/passwd", ".._etc_passwd"},
      {"C:\\Windows\\x.dll", "C__Windows_x.dll"},
      {"文件é٣.txt", "文件é٣.txt"},     // letters and an Arabic-Indic digit (Nd)
      {"Ⅻ½²", "Ⅻ½²"},                  // Nl and No numbers
      {"कि", "कि"},                      // a vowel sign (Mc) is Alphabetic
      {"e\u0301", "e_"},                 // a combining accent (Mn) is not
      {"a😀b", "a_b"},                   // one character, one underscore
      {"x\xffy", "x_y"},                 // invalid UTF-8 counts as U+FFFD
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;
}

// The number goes before the last extension, and copy 0 adds none. A leading dot starts no
// extension, so ".hidden" gets its number at the end.
TEST(FileNames, CopiesAndNamesTooLong) {
  struct Case {
    std::string name;
    unsigned copy;
    // Counted in bytes of the whole result, with number and extension included. For 16 and copy 1,
    // " (1)" and ".txt" take 8, which leaves 8 for "abcdefgh". For 18 and copy 1 with three-byte
    // characters, 10 bytes are left, so three characters fit and one byte goes unused.
    std::size_t most;
    std::string out;
  };
  const Case cases[] = {
      {"a.txt", 0, 255, "a.txt"},
      {"a.txt", 1, 255, "a (1).txt"},
      {"a.tar.gz", 12, 255, "a.tar (12).gz"},
      {"noext", 2, 255, "noext (2)"},
      {".hidden", 1, 255, ".hidden (1)"},
      {"abcdefghijklmn.txt", 0, 16, "abcdefghijkl.txt"},
      {"abcdefghijklmn.txt", 1, 16, "abcdefgh (1).txt"},
      // A character is never cut in half: "文" takes three bytes.
      {"文文文文文.txt", 0, 16, "文文文文.txt"},
      {"文文文文文.txt", 0, 18, "文文文文.txt"},
      {"文文文文文.txt", 1, 18, "文文文 (1).txt"},
      // What follows a dot is an extension only while it is short beside the whole.
      {"a." + std::string(10, 'e'), 0, 8, "a.eeeeee"},
  };
  for (const auto& c : cases) EXPECT_EQ(name_for_copy(c.name, c.copy, c.most), c.out) << c.name << " " << c.copy;
}

// Both slashes separate on every platform, since the path may come from either kind of system.
// Trailing separators are skipped, so "dir/sub//" gives "sub". Where no usable name is left (a
// root, a bare drive, "..", nothing) the answer is "file". Spaces stay, as this step doesn't
// sanitize; only invalid UTF-8 is replaced, here by the three bytes of U+FFFD.
TEST(FileNames, FromPath) {
  struct Case {
    std::string path, name;
  };
  const Case cases[] = {
      {"/home/u/a.txt", "a.txt"},
      {"C:\\Users\\u\\b.pdf", "b.pdf"},
      {"a\\b/c d.png", "c d.png"},
      {"dir/sub//", "sub"},
      {"C:\\Users\\", "Users"},
      {"plain", "plain"},
      {"/", "file"},
      {"", "file"},
      {"C:\\", "file"},
      {"x/..", "file"},
      {"x/\xff.bin", "\xef\xbf\xbd.bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_name_from_path(c.path), c.name) << c.path;
}

const char* kSdp = "v=0\r\no=- 1 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";

// Only the exact lower-case words "offer" and "answer" are accepted. WebRTC also defines
// "pranswer" and "rollback", but both are refused here, and the error repeats the word that was
// received.
TEST(Signals, DescriptionFromSignal) {
  struct Case {
    SignalPayload s;
    std::optional<SdpType> type;
    std::string error;
  };
  const Case cases[] = {
      {{"answer", "answer", kSdp}, SdpType::Answer, ""},
      {{"offer", "offer", kSdp}, SdpType::Offer, ""},
      {{"answer", "offer", kSdp}, SdpType::Offer, ""},  // the type word decides, not the kind
      {{"answer", "pranswer", kSdp}, std::nullopt, "未知 SDP 类型：pranswer"},
      {{"answer", "rollback", kSdp}, std::nullopt, "未知 SDP 类型：rollback"},
      {{"answer", "Answer", kSdp}, std::nullopt, "未知 SDP 类型：Answer"},
  };
  for (const auto& c : cases) {
    auto d = description_from_signal(c.s);
    if (c.type) {
      ASSERT_TRUE(d.ok()) << d.error();
      EXPECT_EQ(d->type, *c.type);
      // The left side is a std::string, so this compares the text and not the pointers: the
      // description must pass through unchanged, line endings included.
      EXPECT_EQ(d->sdp, kSdp);
    } else {
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error(), c.error);
    }
  }
  EXPECT_EQ(signal_from_offer({SdpType::Offer, "x"}).kind, "offer");
  EXPECT_EQ(signal_from_answer({SdpType::Answer, "x"}).sdp_type, "answer");
}

// The body may be an object with named fields or an array in the order kind, sdp_type, sdp. The
// object tolerates unknown keys, whereas the array must have exactly three entries, so a fourth is
// refused.
TEST(Signals, BothSpellingsOfTheBody) {
  struct Case {
    const char* body;
    std::optional<SignalPayload> s;
  };
  const Case cases[] = {
      {R"({"kind":"offer","sdp_type":"offer","sdp":"v=0"})", SignalPayload{"offer", "offer", "v=0"}},
      {R"({"sdp":"v=0","kind":"answer","sdp_type":"answer","x":1})", SignalPayload{"answer", "answer", "v=0"}},
      {R"(["answer","answer","v=0"])", SignalPayload{"answer", "answer", "v=0"}},
      {R"({"kind":"offer","sdp_type":"offer"})", std::nullopt},
      {R"(["answer","answer"])", std::nullopt},
      {R"(["answer","answer","v=0","more"])", std::nullopt},
      {R"(["answer","answer",1])", std::nullopt},
      {R"("offer")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.body);
    // Makes sure that a refusal below comes from signal_from_json and not from a body that isn't
    // JSON.
    ASSERT_TRUE(v.ok()) << c.body;
    auto s = signal_from_json(*v);
    // Has to stop the test on a mismatch, because the block below reads c.s whenever s is set.
    ASSERT_EQ(s.has_value(), c.s.has_value()) << c.body;
    if (s) {
      EXPECT_EQ(s->kind, c.s->kind);
      EXPECT_EQ(s->sdp_type, c.s->sdp_type);
      EXPECT_EQ(s->sdp, c.s->sdp);
    }
  }
  // Keys come out sorted by name, not in the order of the struct, so "sdp" precedes "sdp_type".
  EXPECT_EQ(signal_to_json({"offer", "offer", "v=0"}).to_json(),
            R"({"kind":"offer","sdp":"v=0","sdp_type":"offer"})");
}

// Whole texts are compared, so a renamed, missing or added key fails as well as a wrong value. The
// builders take their arguments in another order than the keys appear: the send error takes
// account, error, mid. An empty mid, as when no file header came in time, is still written as ""
// and not left out. Progress carries neither account nor state.
TEST(FileEvents, PayloadsInNameOrder) {
  struct Case {
    json::Value payload;
    const char* text;
  };
  const Case cases[] = {
      {file_progress_payload("m", 16384), R"({"mid":"m","sent":16384})"},
      {file_sent_payload("ABCD-EFGH", "m"), R"({"account_id":"ABCD-EFGH","mid":"m","state":"sent"})"},
      {file_send_error_payload("ABCD-EFGH", "等通道打开超时", "m"),
       R"({"account_id":"ABCD-EFGH","error":"等通道打开超时","mid":"m","state":"error"})"},
      {file_received_payload("ABCD-EFGH", "m", "a.txt", "/d/m_a.txt", 3),
       R"({"account_id":"ABCD-EFGH","mid":"m","name":"a.txt","path":"/d/m_a.txt","size":3,"state":"received"})"},
      {file_receive_error_payload("ABCD-EFGH", "等文件头超时", ""),
       R"({"account_id":"ABCD-EFGH","error":"等文件头超时","mid":"","state":"error"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.payload.to_json(), c.text);
}

}  // namespace
}  // namespace qv::rtc
