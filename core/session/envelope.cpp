/*
 * Turns session envelopes into compact JSON text and back, and wraps that text in base64 as a
 * message payload. Writing appends members to one string in a fixed order. Reading parses the text
 * into a document, goes over its root once to find the tag and a second time to fill the variant
 * the tag names, then checks what follows the value. Payload reading puts base64 and UTF-8 checks
 * in front of that path. No state is kept between calls, and failures come back as results.
 */
#include "core/session/envelope.hpp"

#include <array>
#include <string_view>

#include "core/encoding.hpp"

namespace qv {

namespace {

// The position in this list is the tag number that read_variant tests: 0 is "initial", 1 is
// "regular". Reordering it would make texts read as the wrong variant.
constexpr std::array<std::string_view, 2> kTags = {"initial", "regular"};

void put_u32(std::string& out, std::uint32_t n) {
  out += std::to_string(n);
}

void put_b64(std::string& out, const std::uint8_t* data, std::size_t len) {
  // Base64 holds no character that JSON escapes, so the text goes in between plain quotes.
  out += '"';
  out += base64_encode(data, len);
  out += '"';
}

void put_initial_header(std::string& out, const InitialHeader& h) {
  out += "{\"ik\":";
  put_b64(out, h.ik.data(), h.ik.size());
  out += ",\"ikdh\":";
  put_b64(out, h.ikdh.data(), h.ikdh.size());
  out += ",\"ek\":";
  put_b64(out, h.ek.data(), h.ek.size());
  out += ",\"spk_epoch\":";
  put_u32(out, h.spk_epoch);
  // An empty opk_id is left out rather than written as null; the reader treats the member as
  // optional.
  if (h.opk_id) {
    out += ",\"opk_id\":";
    put_u32(out, *h.opk_id);
  }
  out += '}';
}

// message_associated_data in ratchet.cpp builds this same text for authentication, with the same
// member order and number format.
void put_ratchet_header(std::string& out, const RatchetHeader& h) {
  out += "{\"dh\":";
  put_b64(out, h.dh.data(), h.dh.size());
  out += ",\"pn\":";
  put_u32(out, h.pn);
  out += ",\"n\":";
  put_u32(out, h.n);
  out += '}';
}

// Finds the tag member "t" wherever it stands among the members.
Result<std::size_t, JsonError> read_tag(const json::ValueRef& root) {
  std::optional<json::ValueRef> tag;
  TRY_VOID(root.for_each_member("internally tagged enum SessionEnvelope",
                                [&](const json::MemberRef& m) -> json::Status {
                                  // Other members are passed over here without judging them;
                                  // read_variant looks at them in its own pass.
                                  if (m.name() != "t") return {};
                                  if (tag) return err(m.error("duplicate field `t`"));
                                  tag = m.value();
                                  return {};
                                }));
  if (!tag) return err(root.error("missing field `t`"));
  return tag->variant(kTags);
}

// The tag must come from read_tag. The adapters below hold references into the local envelope, so
// they are named locals that live until read_object has returned.
Result<SessionEnvelope, JsonError> read_variant(const json::ValueRef& root, std::size_t tag) {
  auto initial = [](InitialHeader& out) {
    return [&out](const json::ValueRef& v) -> json::Status {
      out = TRY(read_initial_header(v));
      return {};
    };
  };
  auto ratchet = [](RatchetHeader& out) {
    return [&out](const json::ValueRef& v) -> json::Status {
      out = TRY(read_ratchet_header(v));
      return {};
    };
  };
  if (tag == 0) {
    InitialEnvelope e;
    auto read_x3dh = initial(e.x3dh);
    auto read_rt = ratchet(e.rt);
    TRY_VOID(root.read_object("struct SessionEnvelope", {
                                                            json::required("x3dh", read_x3dh),
                                                            json::required("rt", read_rt),
                                                            json::required("ct", e.ct),
                                                        }));
    return SessionEnvelope(std::move(e));
  }
  RegularEnvelope e;
  auto read_rt = ratchet(e.rt);
  TRY_VOID(root.read_object("struct SessionEnvelope", {
                                                          json::required("rt", read_rt),
                                                          json::required("ct", e.ct),
                                                      }));
  return SessionEnvelope(std::move(e));
}

// Whole-text check: well-formed sequences only, no overlong forms, surrogates or values
// above U+10FFFF.
bool valid_utf8(const Bytes& b) {
  std::size_t i = 0;
  while (i < b.size()) {
    std::uint8_t c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    // C0 and C1 could only start overlong forms of ASCII, and bytes from F5 up would exceed
    // U+10FFFF, so neither range is accepted as a lead byte.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Checked before the continuation bytes are read, so a sequence cut off by the end of the
    // buffer is refused without reading past it.
    if (b.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    // The length and the value must agree: E0 80 80 decodes to 0 and is overlong, ED A0 80 gives
    // the surrogate 0xD800, and F4 90 80 80 gives 0x110000, above the limit.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

}  // namespace

// Both alternatives have an rt member, so one generic visitor serves them. The reference points
// into e and lives only as long as it does.
const RatchetHeader& envelope_ratchet_header(const SessionEnvelope& e) {
  return std::visit([](const auto& v) -> const RatchetHeader& { return v.rt; }, e);
}

const Bytes& envelope_ciphertext(const SessionEnvelope& e) {
  return std::visit([](const auto& v) -> const Bytes& { return v.ct; }, e);
}

const InitialHeader* envelope_initial_header(const SessionEnvelope& e) {
  const auto* initial = std::get_if<InitialEnvelope>(&e);
  return initial ? &initial->x3dh : nullptr;
}

std::string serialize_session_envelope(const SessionEnvelope& e) {
  const Bytes& ct = envelope_ciphertext(e);
  std::string out;
  // An estimate to save reallocations: 48 ciphertext bytes count as 64 base64 characters on top of
  // the room for the other members. The string still grows if it needs more.
  out.reserve(320 + ct.size() / 3 * 4);
  if (const InitialHeader* h = envelope_initial_header(e)) {
    out += "{\"t\":\"initial\",\"x3dh\":";
    put_initial_header(out, *h);
  } else {
    out += "{\"t\":\"regular\"";
  }
  out += ",\"rt\":";
  put_ratchet_header(out, envelope_ratchet_header(e));
  out += ",\"ct\":";
  put_b64(out, ct.data(), ct.size());
  out += '}';
  return out;
}

CoreResult<SessionEnvelope> deserialize_session_envelope(std::string_view text) {
  auto doc = json::read_document(text);
  if (!doc) return err(CoreError::serde(std::move(doc).error()));
  json::ValueRef root(*doc);
  auto tag = read_tag(root);
  // A bad or absent tag is reported before faults in the other members, because the variant cannot
  // be chosen without it.
  if (!tag) return err(CoreError::serde(std::move(tag).error()));
  auto e = read_variant(root, *tag);
  if (!e) return err(CoreError::serde(std::move(e).error()));
  // What follows the value is judged last, after every member.
  json::Status end = json::expect_end(text, doc->end);
  if (!end) return err(CoreError::serde(std::move(end).error()));
  return std::move(e).value();
}

json::Value serialize_bytes_b64(const Bytes& bytes) {
  return json::Value(base64_encode(bytes));
}

Result<Bytes, JsonError> deserialize_bytes_b64(const json::ValueRef& v) {
  return v.base64();
}

Result<InitialHeader, JsonError> read_initial_header(const json::ValueRef& v) {
  InitialHeader h;
  TRY_VOID(v.read_object("struct InitialHeader", {
                                                     json::required("ik", h.ik),
                                                     json::required("ikdh", h.ikdh),
                                                     json::required("ek", h.ek),
                                                     json::required("spk_epoch", h.spk_epoch),
                                                     json::optional("opk_id", h.opk_id),
                                                 }));
  return h;
}

Result<RatchetHeader, JsonError> read_ratchet_header(const json::ValueRef& v) {
  RatchetHeader h;
  TRY_VOID(v.read_object("struct RatchetHeader", {
                                                     json::required("dh", h.dh),
                                                     json::required("pn", h.pn),
                                                     json::required("n", h.n),
                                                 }));
  return h;
}

json::Value envelope_to_msg_payload(const SessionEnvelope& e) {
  return json::Value(base64_encode(to_bytes(serialize_session_envelope(e))));
}

// The steps fail with different kinds of error: an absent payload and text that is not UTF-8 are
// format errors, while a value that is not a string, bad base64 or a bad envelope is a serde
// error.
CoreResult<SessionEnvelope> envelope_from_msg_payload(const std::optional<json::Value>& payload) {
  if (!payload) return err(CoreError::format("msg frame has no payload"));
  const std::string* text = payload->as_string();
  if (!text) return err(CoreError::serde(json::ValueRef(*payload).invalid_type("a string")));
  auto bytes = base64_decode(*text);
  if (!bytes) return err(CoreError::serde(JsonError::msg(std::move(bytes).error())));
  if (!valid_utf8(*bytes)) return err(CoreError::format("msg payload is not UTF-8 text"));
  // The view points into bytes, which stays alive until the call has returned.
  return deserialize_session_envelope(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

}  // namespace qv
