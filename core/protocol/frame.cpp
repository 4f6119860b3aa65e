/*
 * Builds, reads and writes the relay frame as compact JSON text. Reading takes a single pass: the
 * lexer sends its events to FrameHandler, which fills a Frame and keeps the first member fault;
 * parse_frame then ranks syntax errors, trailing text and that fault before it looks at the
 * version and the mid. Writing appends the members by hand in a fixed order and leaves out the
 * absent ones. Kinds turn into wire names and back through one table indexed by the enumeration,
 * and message ids join the wall clock with random bytes from OpenSSL.
 */
#include "core/protocol/frame.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "core/encoding.hpp"
#include "core/json/lexer.hpp"
#include "core/json/reader.hpp"

namespace qv {

// The numeric value of a FrameKind is the index here, so an entry must move together with its
// enumerator: Ping is 12 and entry 12 is "ping".
const std::array<std::string_view, kFrameKindCount> kFrameKindNames = {
    "hello",        "auth",         "register",  "keypkg.get",  "keypkg.put", "msg",  "ack", "pull",
    "presence.sub", "presence.pub", "store.set", "subkey.auth", "ping",       "pong", "err",
};

std::string_view frame_kind_name(FrameKind k) {
  return kFrameKindNames[static_cast<std::size_t>(k)];
}

std::optional<FrameKind> frame_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kFrameKindCount; ++i)
    if (kFrameKindNames[i] == name) return static_cast<FrameKind>(i);
  return std::nullopt;
}

std::uint64_t ms_since_epoch(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  // A negative count cast to an unsigned type would wrap to a huge time, so it stops here.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Reads the wall clock, which can be set back, so a later call may return a smaller value.
std::uint64_t now_ms() {
  return ms_since_epoch(std::chrono::system_clock::now());
}

std::string new_mid_at(std::uint64_t ms) {
  std::uint8_t r[10];
  if (RAND_bytes(r, sizeof r) != 1) {
    // Without random bits no id is unique; nothing sensible can go on.
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    std::fprintf(stderr, "[core] random source failed: %s\n", buf);
    std::abort();
  }
  std::uint8_t b[16];
  // Stores the low 48 bits of ms, highest byte first, so that ids of different milliseconds sort
  // by time. For ms = 0x018012345678 the id starts with 01801234-5678-7.
  for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
  // The high nibble 7 is the UUID version and becomes the first digit of the third group; four
  // random bits fill the rest of the byte.
  b[6] = static_cast<std::uint8_t>(0x70 | (r[0] & 0x0F));
  b[7] = r[1];
  // The top bits 10 are the UUID variant, which leaves 8, 9, a or b as the first digit of the
  // fourth group. In all, 4 + 8 + 6 + 56 = 74 bits are random.
  b[8] = static_cast<std::uint8_t>(0x80 | (r[2] & 0x3F));
  for (int i = 0; i < 7; ++i) b[9 + i] = r[3 + i];
  const std::string h = hex_encode(b, sizeof b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20, 12);
}

std::string new_mid() {
  return new_mid_at(now_ms());
}

Frame new_frame(FrameKind kind) {
  Frame f;
  f.pv = 1;
  f.kind = kind;
  f.mid = new_mid();
  // This is a second clock reading, so ts need not equal the time inside the mid.
  f.ts = now_ms();
  return f;
}

Frame frame_with_route(Frame f, std::string_view from, std::string_view to) {
  f.from = std::string(from);
  f.to = std::string(to);
  return f;
}

Frame frame_with_payload(Frame f, json::Value payload) {
  f.payload = std::move(payload);
  return f;
}

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_hyphenated_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

// The length picks the form: bare hex, hyphenated, braced, or with the URN prefix (9 + 36 = 45).
// Only the shape is checked, not the version or variant digits, and the text is kept as it was
// sent.
bool is_uuid_text(std::string_view s) {
  switch (s.size()) {
    case 32:
      for (char c : s)
        if (!is_hex(c)) return false;
      return true;
    case 36:
      return is_hyphenated_uuid(s);
    case 38:
      return s.front() == '{' && s.back() == '}' && is_hyphenated_uuid(s.substr(1, 36));
    case 45:
      return s.starts_with("urn:uuid:") && is_hyphenated_uuid(s.substr(9));
    default:
      return false;
  }
}

// Reads the frame straight from the lexer's events, without a located tree. It reports what
// the generic record reader would: syntax errors first (the lexer reads on after a member
// fault), then trailing text, then the first faulty member in text order, then a missing one.
class FrameHandler final : public json::detail::SaxHandler {
 public:
  using SaxHandler::SaxHandler;

  Frame frame;
  // Holds the first fault only. Once it is set, later members are neither stored nor checked.
  std::optional<JsonError> fault;

  bool null() override { return scalar(json::Value()); }
  bool boolean(bool b) override { return scalar(json::Value(b)); }
  bool uint(std::uint64_t u) override { return scalar(json::Value(u)); }
  bool sint(std::int64_t i) override { return scalar(json::Value(i)); }
  bool real(double d) override { return scalar(json::Value(d)); }
  bool string(std::string_view s) override { return scalar(json::Value(s)); }
  bool key(std::string_view s) override {
    if (!payload_stack_.empty()) {
      // One string serves all nesting levels, because a value claims its slot right after its key,
      // before another key can arrive.
      key_.assign(s);
    } else if (depth() == 1 && !fault) {
      member_ = find_member(s);
      if (member_ >= 0) {
        // The bit for "mid" is 1 << 2 = 4. Unknown names have no bit and may repeat; a repeated
        // known name sets the fault, which also keeps the second value from replacing the first.
        const std::uint32_t bit = 1u << member_;
        if (seen_ & bit) set_fault("duplicate field `" + std::string(kMembers[member_]) + "`");
        seen_ |= bit;
      }
    }
    return true;
  }
  bool start_object() override { return open(json::Value(json::Object{}), false); }
  bool start_array() override { return open(json::Value(json::Array{}), true); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

 private:
  static constexpr std::array<std::string_view, 8> kMembers = {"pv", "kind", "mid",     "from",
                                                               "to", "ts",   "payload", "store"};
  // Index into kMembers and bit number in seen_, so both lists must keep the same order.
  enum : int { kPv, kKind, kMid, kFrom, kTo, kTs, kPayload, kStore };

  static int find_member(std::string_view name) {
    for (std::size_t i = 0; i < kMembers.size(); ++i)
      if (kMembers[i] == name) return static_cast<int>(i);
    return -1;
  }

  void set_fault(std::string message) {
    // The position is where the lexer stands during the current event, so a fault has to be set as
    // soon as it is met.
    if (!fault) fault = json::error_at(text(), tell(), std::move(message));
  }
  void invalid_type(const json::Value& found, std::string_view expected) {
    set_fault("invalid type: " + json::ValueRef(found).unexpected() + ", expected " +
              std::string(expected));
  }
  void invalid_value(const json::Value& found, std::string_view expected) {
    set_fault("invalid value: " + json::ValueRef(found).unexpected() + ", expected " +
              std::string(expected));
  }

  // Where a value stands: inside the payload, the root, a member of the frame, or deeper inside
  // a member that is skipped or refused.
  bool scalar(json::Value v) {
    // The stack is tested before the depth, since depth alone cannot tell a payload value from one
    // inside a skipped member.
    if (!payload_stack_.empty()) {
      payload_slot() = std::move(v);
    } else if (depth() == 0) {
      invalid_type(v, "struct Frame");
    } else if (depth() == 1 && root_is_object_ && !fault) {
      member(std::move(v));
    }
    return true;
  }

  void member(json::Value v) {
    const json::Type t = v.type();
    switch (member_) {
      case kPv:
        // Only the u8 range matters here: 2 is stored and left for parse_frame to refuse, while
        // 300 is an invalid value and "1" an invalid type.
        if (t == json::Type::Uint && *v.as_u64() <= 255)
          frame.pv = static_cast<std::uint8_t>(*v.as_u64());
        else if (t == json::Type::Uint || t == json::Type::Int)
          invalid_value(v, "u8");
        else
          invalid_type(v, "u8");
        break;
      case kKind:
        if (!v.is_string()) {
          invalid_type(v, "variant identifier");
        } else if (auto k = frame_kind_from_name(*v.as_string())) {
          frame.kind = *k;
        } else {
          // The name is already known to be missing from the table, so variant() is called just
          // for its message.
          auto e = json::ValueRef(v).variant(kFrameKindNames);
          set_fault(std::move(e).error().message);
        }
        break;
      case kMid:
        if (v.is_string())
          frame.mid = std::move(*v.as_string());
        else
          invalid_type(v, "a string");
        break;
      case kFrom:
      case kTo: {
        // Null counts as absent for from, to, ts and payload, whereas pv, kind, mid and store
        // refuse it.
        auto& out = member_ == kFrom ? frame.from : frame.to;
        if (v.is_string())
          out = std::move(*v.as_string());
        else if (!v.is_null())
          invalid_type(v, "a string");
        break;
      }
      case kTs:
        if (t == json::Type::Uint)
          frame.ts = *v.as_u64();
        else if (t == json::Type::Int)
          invalid_value(v, "u64");
        else if (!v.is_null())
          invalid_type(v, "u64");
        break;
      case kPayload:
        if (!v.is_null()) frame.payload = std::move(v);
        break;
      case kStore:
        if (v.is_bool())
          frame.store = *v.as_bool();
        else
          invalid_type(v, "a boolean");
        break;
      default:
        break;
    }
  }

  // Gives the place for the next payload value: a new last element of the innermost open array, or
  // the member key_ of the innermost open object.
  json::Value& payload_slot() {
    json::Value* top = payload_stack_.back();
    if (json::Array* a = top->as_array()) return a->emplace_back();
    return (*top->as_object())[key_];
  }

  // depth() already counts the container being opened or closed.
  bool open(json::Value container, bool is_array) {
    if (!payload_stack_.empty()) {
      json::Value& slot = payload_slot();
      slot = std::move(container);
      // The pointer stays valid while this container is open, because its parent gains no element
      // before the child is popped.
      payload_stack_.push_back(&slot);
    } else if (depth() == 1) {
      root_is_object_ = !is_array;
    } else if (depth() == 2 && root_is_object_ && !fault && member_ >= 0) {
      if (member_ == kPayload) {
        frame.payload = std::move(container);
        // Points into frame itself, so frame must not be moved until lexing is over.
        payload_stack_.push_back(&*frame.payload);
      } else {
        // Only noted here; the fault is set when the container closes, and whatever lies inside is
        // skipped.
        refused_ = is_array ? "sequence" : "map";
      }
    }
    return true;
  }

  bool close() {
    if (!payload_stack_.empty()) {
      payload_stack_.pop_back();
    } else if (depth() == 2 && refused_) {
      refuse_container();
    } else if (depth() == 1) {
      if (!root_is_object_) {
        set_fault("invalid type: sequence, expected struct Frame");
      } else {
        // set_fault keeps the first message, so an empty object reports just the missing "pv".
        for (int i : {kPv, kKind, kMid})
          if (!(seen_ & (1u << i)))
            set_fault("missing field `" + std::string(kMembers[static_cast<std::size_t>(i)]) + "`");
      }
    }
    return true;
  }

  void refuse_container() {
    std::string_view expected = member_ == kPv      ? "u8"
                                : member_ == kKind  ? "variant identifier"
                                : member_ == kTs    ? "u64"
                                : member_ == kStore ? "a boolean"
                                                    : "a string";
    set_fault("invalid type: " + std::string(refused_) + ", expected " + std::string(expected));
    refused_ = nullptr;
  }

  bool root_is_object_ = false;
  int member_ = -1;
  std::uint32_t seen_ = 0;
  const char* refused_ = nullptr;
  std::vector<json::Value*> payload_stack_;
  std::string key_;
};

}  // namespace

CoreResult<Frame> parse_frame(std::string_view text) {
  auto fail = [](JsonError e) { return CoreError::serde(std::move(e)); };
  FrameHandler h(text);
  auto end = json::detail::lex(text, h);
  if (!end) return err(fail(std::move(end).error()));
  if (auto trailing = json::expect_end(text, *end); !trailing)
    return err(fail(std::move(trailing).error()));
  // Member faults come before the version check: a frame with pv 2 and no mid gives a Serde error,
  // not UnsupportedVersion.
  if (h.fault) return err(fail(std::move(*h.fault)));

  Frame f = std::move(h.frame);
  if (f.pv != 1) return err(CoreError::unsupported_version(f.pv));
  if (!is_uuid_text(f.mid)) return err(CoreError::format("mid is not a valid UUID"));
  return f;
}

// Checks neither pv nor mid, so a frame filled by hand can yield text that parse_frame refuses. A
// payload holding null is written as null, yet reads back as absent.
CoreResult<std::string> serialize_frame(const Frame& f) {
  std::string out;
  out.reserve(128);
  out += "{\"pv\":";
  out += std::to_string(f.pv);
  out += ",\"kind\":";
  json::write_json_string(out, frame_kind_name(f.kind));
  out += ",\"mid\":";
  json::write_json_string(out, f.mid);
  if (f.from) {
    out += ",\"from\":";
    json::write_json_string(out, *f.from);
  }
  if (f.to) {
    out += ",\"to\":";
    json::write_json_string(out, *f.to);
  }
  if (f.ts) {
    out += ",\"ts\":";
    out += std::to_string(*f.ts);
  }
  if (f.payload) {
    out += ",\"payload\":";
    f.payload->write_json(out);
  }
  // False is the default on reading, so it is left out.
  if (f.store) out += ",\"store\":true";
  out += '}';
  return out;
}

}  // namespace qv
