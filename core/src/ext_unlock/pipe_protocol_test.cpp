/*
 * Tests the pipe protocol end to end through ask(), which answers a line against a BridgeTest
 * state with a fake clock at 10,000 ms and then writes the reply line. It checks that every
 * malformed line gets "bad" with a null id, and that well-formed requests get replies with members
 * sorted by name. It covers the wait, state, wrap and unwrap flows, decoding of both object and
 * array forms, wipe_key_field, error replies, how any id is echoed back, and the rules for the
 * socket name and path.
 */
#include "ext_unlock/pipe_protocol.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "codec/codec.hpp"
#include "ext_unlock/bridge_test_fixture.hpp"
#include "fakes/fake_clock.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "random/random.hpp"

namespace pelmoran::ext_unlock {
namespace {

// Wraps `inner` in `levels` brackets, e.g. nested(3) gives "[[[0]]]".
std::string nested(std::size_t levels, std::string_view inner = "0") {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

class PipeProtocolTest : public BridgeTest {
 protected:
  PipeProtocolTest() { clock_.set_monotonic(10'000); }

  // Approves at the current fake-clock reading through the BridgeTest helper.
  void approve() { approve_at(clock_.monotonic_ms()); }

  std::string ask(std::string_view line) {
    return std::string(write_reply_line(answer_ext_line(*state_, clock_, line)).view());
  }

  testing::FakeClock clock_;
};

TEST_F(PipeProtocolTest, EveryMalformedRequestIsBadWithANullId) {
  const std::string cases[] = {
      "",
      " \t\r",
      "null",
      "7",
      "\"state\"",
      "true",
      R"({"op":"state"} x)",
      R"({"op":"state"}{"op":"state"})",
      R"({"op":"state",})",
      R"({op:"state"})",
      R"({"id":1,"id":2,"op":"state"})",
      R"({"id":null,"op":"state","id":null})",
      R"({"op":"state","op":"state"})",
      R"({"op":"wait","since":1,"since":1})",
      R"([1,"state",null,null,null,null])",
      R"({"op":1})",
      R"({"op":["state"]})",
      R"({"op":"wrap","k":1})",
      R"({"op":"unwrap","w":true})",
      R"({"op":"wait","since":-1})",
      R"({"op":"wait","since":-0})",
      R"({"op":"wait","since":1.5})",
      R"({"op":"wait","since":1.0})",
      R"({"op":"wait","since":1e2})",
      R"({"op":"wait","since":18446744073709551616})",
      R"({"op":"wait","since":"1"})",
      R"({"x":[1,],"op":"state"})",
      R"({"x":01,"op":"state"})",
      "\xEF\xBB\xBF{\"op\":\"state\"}",
      std::string("{\"op\":\"state\"}\0", 15),
      "{\"id\":" + nested(127) + ",\"op\":\"state\"}",
      "{\"x\":" + nested(127) + ",\"op\":\"state\"}",
      "[" + nested(127) + ",\"state\"]",
  };
  // The cases include repeated top-level fields, a six-element array, a "since" that is negative,
  // fractional, in exponent form, too big or a string, a byte-order mark, and a trailing NUL. The
  // last three reach 128 levels of nesting, because the enclosing object or array adds one to
  // nested(127).
  for (const auto& line : cases) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(decode_msg(line));
    EXPECT_EQ(ask(line), "{\"error\":\"bad\",\"id\":null}\n");
  }
}

TEST_F(PipeProtocolTest, RepliesToWellFormedRequests) {
  struct Case {
    std::string line;
    std::string reply;
  };
  const std::string state_reply = R"("near":false,"open":false,"ready":false})";
  const Case cases[] = {
      {R"({"op":"state"})", R"({"gen":0,"id":null,)" + state_reply},
      {R"([7,"state"])", R"({"gen":0,"id":7,)" + state_reply},
      {R"([{"z":1,"b":[true,null,"\u00e9\n"]},"st\u0061te",null])",
       R"({"gen":0,"id":{"b":[true,null,"é\n"],"z":1},)" + state_reply},
      {" {\"op\":\"state\",\"id\":-0.5}\r", R"({"gen":0,"id":-0.5,)" + state_reply},
      {R"({"x":{"a":1,"a":[1e300,18446744073709551616]},"x":2,"op":"state"})",
       R"({"gen":0,"id":null,)" + state_reply},
      {R"({"x":123456789012345678901234567890,"op":"state"})",
       R"({"gen":0,"id":null,)" + state_reply},
      {R"({"x":[-1e999999,1e-999999],"op":"state"})", R"({"gen":0,"id":null,)" + state_reply},
      // The copy of "id" keeps its spelling: a number is never converted.
      {R"({"id":-0,"op":"state"})", R"({"gen":0,"id":-0,)" + state_reply},
      {R"({"id":1E2,"op":"state"})", R"({"gen":0,"id":1E2,)" + state_reply},
      {R"({"id":-1e-400,"op":"state"})", R"({"gen":0,"id":-1e-400,)" + state_reply},
      {"{\"id\":" + nested(126) + ",\"op\":\"state\"}",
       "{\"gen\":0,\"id\":" + nested(126) + "," + state_reply},
      {"{\"x\":" + nested(126) + ",\"op\":\"state\"}", R"({"gen":0,"id":null,)" + state_reply},
      {"[]", R"({"error":"bad","id":null})"},
      {"{}", R"({"error":"bad","id":null})"},
      {R"({"op":null,"id":"a"})", R"({"error":"bad","id":"a"})"},
      {R"({"op":"State","id":1})", R"({"error":"bad","id":1})"},
      {R"({"op":"state ","id":1})", R"({"error":"bad","id":1})"},
      {R"({"op":"other","id":1})", R"({"error":"bad","id":1})"},
      {R"({"op":"wait","id":2})", R"({"error":"bad","id":2})"},
      {R"({"op":"wait","since":null,"id":2})", R"({"error":"bad","id":2})"},
      {R"({"op":"wrap","id":3})", R"({"error":"bad","id":3})"},
      {R"({"op":"unwrap","k":"a","id":4})", R"({"error":"bad","id":4})"},
      {R"({"op":"wrap","k":"AAAA","id":5})", R"({"error":"off","id":5})"},
      {R"({"op":"unwrap","w":"AAAA","id":6})", R"({"error":"off","id":6})"},
  };
  // Names inside other values may repeat and numbers may be of any size. Nesting of 126 plus the
  // container's own level, 127 in all, still passes. A request that decodes but has no usable op
  // or needed field gets "bad" with its own id, while state errors such as "off" come back under
  // their own code.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ask(c.line), c.reply + "\n");
  }
}

TEST_F(PipeProtocolTest, WaitReportsTheGenerationAndTheSlotAfterwards) {
  // Approval at 10,000 ms makes generation 1 with the slot open. After 60,000 ms more, wait still
  // reports generation 1 but the slot is closed, here asked through the array form.
  approve();
  EXPECT_EQ(ask(R"({"op":"wait","since":0,"id":1})"), "{\"gen\":1,\"id\":1,\"open\":true}\n");
  clock_.advance(60'000);
  EXPECT_EQ(ask(R"(["w","wait",0])"), "{\"gen\":1,\"id\":\"w\",\"open\":false}\n");
}

TEST_F(PipeProtocolTest, StateAsksTheProbeOnlyWhileTheSessionIsUnlocked) {
  // The probe always says true, yet "near" stays false until approval.
  state_->install_near_probe([] { return true; });
  EXPECT_EQ(ask(R"({"op":"state"})"),
            "{\"gen\":0,\"id\":null,\"near\":false,\"open\":false,\"ready\":false}\n");
  approve();
  EXPECT_EQ(ask(R"({"op":"state"})"),
            "{\"gen\":1,\"id\":null,\"near\":true,\"open\":true,\"ready\":true}\n");
}

TEST_F(PipeProtocolTest, WrapAndUnwrapThroughLines) {
  approve();
  const std::string k = codec::base64url_encode(std::vector<std::uint8_t>(32, 0xa5));
  auto wrapped = json::read(ask(R"({"op":"wrap","id":1,"k":")" + k + "\"}"));
  ASSERT_TRUE(wrapped);
  ASSERT_EQ(wrapped->size(), 2u);
  const std::string w = (*wrapped)["w"].get<std::string>();
  // A 32-byte key wraps to 124 characters. The wrap reply has exactly two members, id and w.
  EXPECT_EQ(w.size(), 124u);
  EXPECT_EQ(ask(R"(["u","unwrap",null,null,")" + w + "\"]"),
            "{\"id\":\"u\",\"k\":\"" + k + "\"}\n");
  // The same wrapped key unwraps only once: the second try is "used", after 60 s it is "closed",
  // and once the key pair is forgotten, wrap answers "not_ready".
  EXPECT_EQ(ask(R"({"op":"unwrap","w":")" + w + "\"}"), "{\"error\":\"used\",\"id\":null}\n");
  clock_.advance(60'000);
  EXPECT_EQ(ask(R"({"op":"unwrap","w":")" + w + "\"}"), "{\"error\":\"closed\",\"id\":null}\n");
  state_->forget_ext_keypair();
  EXPECT_EQ(ask(R"({"op":"wrap","k":")" + k + "\"}"), "{\"error\":\"not_ready\",\"id\":null}\n");
}

TEST(PipeProtocol, DecodesEveryFieldInBothForms) {
  const auto object = decode_msg(R"({"w":"W","k":"K","since":3,"op":"wrap","id":{"a":1}})");
  const auto array = decode_msg(R"([{"a":1},"wrap",3,"K","W"])");
  // Both forms must yield the same Msg, the id included as compact JSON text.
  for (const auto* msg : {&object, &array}) {
    ASSERT_TRUE(*msg);
    EXPECT_EQ((*msg)->id.view(), R"({"a":1})");
    EXPECT_EQ((*msg)->op, "wrap");
    EXPECT_EQ((*msg)->since, 3u);
    EXPECT_EQ((*msg)->k->view(), "K");
    EXPECT_EQ((*msg)->w, "W");
  }
  const auto empty = decode_msg(R"([null,null,null,null,null])");
  // 18446744073709551615 (2^64 − 1) is the largest "since" that decodes.
  const auto biggest = decode_msg(R"({"since":18446744073709551615})");
  ASSERT_TRUE(biggest);
  EXPECT_EQ(biggest->since, 18446744073709551615u);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->id.view(), "null");
  EXPECT_FALSE(empty->op || empty->since || empty->k || empty->w);
}

TEST(PipeProtocol, WipeKeyFieldEmptiesOnlyAKeyText) {
  ReplyMembers reply;
  reply[JsonText("id")] = JsonText("1");
  reply[JsonText("k")] = JsonText("\"c2VjcmV0LWtleS10ZXh0LWxvbmctZW5vdWdoLWZvci10aGUtaGVhcA\"");
  // A string "k" is emptied to "" but keeps its member. A "k" that is not a string is left as it
  // was.
  wipe_key_field(reply);
  EXPECT_EQ(write_reply_line(reply).view(), "{\"id\":1,\"k\":\"\"}\n");

  ReplyMembers number;
  number[JsonText("k")] = JsonText("1");
  wipe_key_field(number);
  EXPECT_EQ(number.begin()->second.view(), "1");
}

TEST(PipeProtocol, ErrorReplyCopiesTheId) {
  EXPECT_EQ(write_reply_line(ext_error_reply(R"({"a":"x","b":[1]})", "used")).view(),
            "{\"error\":\"used\",\"id\":{\"a\":\"x\",\"b\":[1]}}\n");
}

TEST_F(PipeProtocolTest, AnyIdComesBackAsWritten) {
  struct Case {
    std::string_view id;
    std::string_view back;
  };
  // Numbers keep their exact spelling. Objects come back compact with keys sorted, escapes
  // decoded, and only the last value of a repeated name, e.g. {"a":1,"a":2} becomes {"a":2}.
  const Case cases[] = {
      {"1e400", "1e400"},
      {"-123456789012345678901234567890", "-123456789012345678901234567890"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"1.50", "1.50"},
      {"-0", "-0"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"( { "z" : [ 1 , { "b":"\u0041\n", "a":null } ] , "y":"/" } )",
       R"({"y":"/","z":[1,{"a":null,"b":"A\n"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string back(c.back);
    EXPECT_EQ(ask(R"({"op":"state","id":)" + std::string(c.id) + "}"),
              R"({"gen":0,"id":)" + back +
                  R"(,"near":false,"open":false,"ready":false})"
                  "\n");
    // In the array form, "wait" without a "since" still echoes the id in its "bad" reply.
    EXPECT_EQ(ask("[" + std::string(c.id) + R"(,"wait"])"),
              R"({"error":"bad","id":)" + back + "}\n");
  }
  // The id's own name given twice is still a repeated field.
  EXPECT_EQ(ask(R"({"id":1,"op":"state","id":1})"), "{\"error\":\"bad\",\"id\":null}\n");
}

TEST(SocketName, UidTextFitness) {
  struct Case {
    std::string_view text;
    bool fit;
  };
  // 4294967295 (2^32 − 1) means no user and is refused. Leading zeros, signs, non-digits and more
  // than ten digits are refused too.
  const Case cases[] = {
      {"0", true},           {"1000", true},        {"4294967294", true},   {"4294967295", false},
      {"4294967296", false}, {"9999999999", false}, {"10000000000", false}, {"", false},
      {"01000", false},      {"00", false},         {"-1", false},          {"10a0", false},
      {"1000/", false},      {"S-1-5-21", false},
  };
  for (const auto& c : cases) EXPECT_EQ(uid_text_fit_for_socket(c.text), c.fit) << c.text;
  EXPECT_EQ(uid_text(0), "0");
  EXPECT_EQ(uid_text(4294967294u), "4294967294");
  EXPECT_TRUE(uid_text_fit_for_socket(uid_text(1000)));
}

TEST(SocketName, PathInTheRuntimeFolderOnly) {
  struct Case {
    std::optional<std::string_view> dir;
    std::string_view uid;
    std::optional<std::string> path;
  };
  const std::string long_dir = "/" + std::string(86, 'd');     // 87 + 1 + 21 + 5 = 114 bytes
  const std::string longest_dir = "/" + std::string(80, 'd');  // 81 + 1 + 21 + 4 = 107 bytes
  // The limit comes from the 108-byte Unix socket path, which includes its terminating NUL, so 107
  // bytes is the most allowed. longest_dir with "1000" is exactly 107 bytes, while "10000" makes
  // 108 and is refused. A trailing slash on the folder is dropped, and a relative folder or an
  // unfit uid gives none.
  const Case cases[] = {
      {"/run/user/1000", "1000", "/run/user/1000/pelmoran-desktop-ext-1000"},
      {"/run/user/1000/", "1000", "/run/user/1000/pelmoran-desktop-ext-1000"},
      {"/", "0", "/pelmoran-desktop-ext-0"},
      {std::nullopt, "1000", std::nullopt},
      {"", "1000", std::nullopt},
      {"run/user/1000", "1000", std::nullopt},
      {"./run", "1000", std::nullopt},
      {"/run/user/1000", "4294967295", std::nullopt},
      {"/run/user/1000", "", std::nullopt},
      {"/run/user/1000", "../1000", std::nullopt},
      {longest_dir, "1000", longest_dir + "/pelmoran-desktop-ext-1000"},
      {longest_dir, "10000", std::nullopt},
      {long_dir, "10000", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dir.value_or("(unset)")) + " " + std::string(c.uid));
    EXPECT_EQ(ext_socket_path(c.dir, c.uid), c.path);
  }
}

}  // namespace
}  // namespace pelmoran::ext_unlock
