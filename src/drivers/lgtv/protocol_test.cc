// The TV's messages byte for byte, socket and pointer addresses, message
// decoding, the navigation table, and the description and location rules
// of discovery.
#include "drivers/lgtv/protocol.h"

#include <gtest/gtest.h>

#include "drivers/lgtv/driver.h"

namespace tx::lgtv {
namespace {

// These are the exact bytes of a register message without a key: keys sorted, permissions in table
// order, and no client-key member.
constexpr char kRegisterNoKey[] =
    R"({"id":"register_0","payload":{"forcePairing":false,"manifest":{"appVersion":"1.1","manifestVersion":1,"permissions":["APP_TO_APP","CLOSE","CONTROL_AUDIO","CONTROL_DISPLAY","CONTROL_INPUT_JOYSTICK","CONTROL_INPUT_MEDIA_PLAYBACK","CONTROL_INPUT_MEDIA_RECORDING","CONTROL_INPUT_TEXT","CONTROL_INPUT_TV","CONTROL_MOUSE_AND_KEYBOARD","CONTROL_POWER","CONTROL_TV_SCREEN","LAUNCH","LAUNCH_WEBAPP","READ_APP_STATUS","READ_COUNTRY_INFO","READ_CURRENT_CHANNEL","READ_INPUT_DEVICE_LIST","READ_INSTALLED_APPS","READ_LGE_SDX","READ_LGE_TV_INPUT_EVENTS","READ_NETWORK_STATE","READ_NOTIFICATIONS","READ_POWER_STATE","READ_RUNNING_APPS","READ_SETTINGS","READ_TV_CHANNEL_LIST","READ_TV_CURRENT_TIME","READ_UPDATE_INFO","SEARCH","TEST_OPEN","TEST_PROTECTED","TEST_SECURE","UPDATE_FROM_REMOTE_APP","WRITE_NOTIFICATION_ALERT","WRITE_NOTIFICATION_TOAST","WRITE_SETTINGS"]},"pairingType":"PROMPT"},"type":"register"})";

TEST(MessagesTest, RegisterWithoutAndWithKey) {
  EXPECT_EQ(RegisterMessage(""), kRegisterNoKey);
  std::string with = RegisterMessage("k\"1");
  std::string want = kRegisterNoKey;
  // This replaces the payload's opening brace with one followed by the client-key member, which
  // sorts first. The quote inside the key is written escaped as \".
  want.replace(want.find("{\"forcePairing\""), 1, R"({"client-key":"k\"1",)");
  EXPECT_EQ(with, want);
  EXPECT_EQ(Permissions().size(), 37u);
}

TEST(MessagesTest, RequestsAndPointerFrame) {
  // With no payload, the message has only id, type and uri, in that sorted order.
  EXPECT_EQ(RequestMessage("tx_1", "audio/getVolume", std::nullopt),
            R"({"id":"tx_1","type":"request","uri":"ssap://audio/getVolume"})");
  EXPECT_EQ(RequestMessage("tx_12", "com.webos.service.ime/insertText",
                           Json{{"text", "a<b"}, {"replace", 0}}),
            R"({"id":"tx_12","payload":{"replace":0,"text":"a\u003cb"},"type":"request",)"
            R"("uri":"ssap://com.webos.service.ime/insertText"})");
  EXPECT_EQ(PointerFrame("MENU"), "type:button\nname:MENU\n\n");
}

TEST(AddressesTest, SocketURLsByPort) {
  struct Row {
    std::string host;
    int port;
    std::vector<std::string> want;
  };
  // Ports 0, 3000 and 3001 each give both addresses, TLS first. Any other port gives one plain
  // address. An IPv6 host is bracketed in every form.
  const Row rows[] = {
      {"10.0.0.5", 0, {"wss://10.0.0.5:3001", "ws://10.0.0.5:3000"}},
      {"10.0.0.5", 3000, {"wss://10.0.0.5:3001", "ws://10.0.0.5:3000"}},
      {"10.0.0.5", 3001, {"wss://10.0.0.5:3001", "ws://10.0.0.5:3000"}},
      {"10.0.0.5", 8080, {"ws://10.0.0.5:8080"}},
      {"fe80::1", 0, {"wss://[fe80::1]:3001", "ws://[fe80::1]:3000"}},
      {"fe80::1", 8080, {"ws://[fe80::1]:8080"}},
  };
  for (const Row& r : rows) EXPECT_EQ(SocketURLs(r.host, r.port), r.want) << r.host << r.port;
}

TEST(AddressesTest, PointerOnTheStoredHost) {
  struct Row {
    std::string path;
    std::string host;
    std::string want;  // "" : refused
  };
  // The host in the path is always replaced by the stored host. An upper-case scheme is accepted
  // and written lower-case. http, relative and empty paths are refused with the same message.
  const Row rows[] = {
      {"ws://10.0.0.5:3000/resources/ab/netinput.pointer.sock", "10.0.0.5",
       "ws://10.0.0.5:3000/resources/ab/netinput.pointer.sock"},
      {"ws://203.0.113.9:4000/p?x=1", "10.0.0.5", "ws://10.0.0.5:4000/p?x=1"},
      {"WSS://evil.example/p", "10.0.0.5", "wss://10.0.0.5:443/p"},
      {"ws://10.0.0.5:3000/p", "fe80::1", "ws://[fe80::1]:3000/p"},
      {"http://10.0.0.5:3000/p", "10.0.0.5", ""},
      {"/resources/p", "10.0.0.5", ""},
      {"", "10.0.0.5", ""},
  };
  for (const Row& r : rows) {
    Result<std::string> got = PointerURL(r.path, r.host);
    if (r.want.empty()) {
      ASSERT_FALSE(got.has_value()) << r.path;
      EXPECT_EQ(got.error().message(), "the TV gave no remote-key socket");
    } else {
      ASSERT_TRUE(got.has_value()) << r.path;
      EXPECT_EQ(*got, r.want);
    }
  }
}

TEST(MessagesTest, Decode) {
  std::optional<Msg> m =
      DecodeMsg(R"({"type":"response","id":"tx_3","payload":{"returnValue":true,"x":1}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, "response");
  EXPECT_EQ(m->id, "tx_3");
  EXPECT_EQ(m->payload["x"], 1);
  m = DecodeMsg(R"({"type":"error","id":"tx_4","error":"401 no"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->error, "401 no");
  EXPECT_TRUE(m->payload.is_null());
  // "" and "junk" are not JSON. "[1]" and "\"x\"" are not objects. {"id":7} and {"type":["a"]}
  // have a field that is not a string.
  for (const char* bad : {"", "junk", "[1]", "\"x\"", R"({"id":7})", R"({"type":["a"]})"}) {
    EXPECT_FALSE(DecodeMsg(bad)) << bad;
  }
  // A message within the socket's cap but holding more values than any
  // message of a TV is dropped like any other undecodable one.
  std::string many = R"({"type":"response","id":"tx_5","payload":{"launchPoints":[)";
  // Each "{}," adds one value in 3 bytes. The array, payload and outer object push the count past
  // kMaxDeviceValues while the text stays under kMessageCap.
  for (size_t i = 0; i < json::kMaxDeviceValues; ++i) many += "{},";
  // This turns the trailing comma into the array's closing bracket.
  many.back() = ']';
  many += "}}";
  ASSERT_LT(many.size(), kMessageCap);
  EXPECT_FALSE(DecodeMsg(many));
}

TEST(NavTest, Table) {
  EXPECT_EQ(NavKeys().size(), 11u);
  EXPECT_EQ(ButtonOf("settings"), "MENU");
  EXPECT_EQ(ButtonOf("ok"), "ENTER");
  // Any key outside the table, such as "search", gives nothing.
  EXPECT_EQ(ButtonOf("search"), std::nullopt);
  EXPECT_EQ(ButtonOf("UP"), std::nullopt);
}

TEST(DiscoveryRulesTest, LocationOnTheAnsweringIP) {
  struct Row {
    std::string location, ip;
    bool want;
  };
  const Row rows[] = {
      {"http://10.0.0.5:1918/desc.xml", "10.0.0.5", true},
      {"HTTP://10.0.0.5/desc.xml", "10.0.0.5", true},
      {"http://10.0.0.5", "10.0.0.5", true},
      {"http://10.0.0.50:1918/desc.xml", "10.0.0.5", false},
      {"http://10.0.0.6:1918/desc.xml", "10.0.0.5", false},
      {"https://10.0.0.5:1918/desc.xml", "10.0.0.5", false},
      {"file:///etc/passwd", "10.0.0.5", false},
      {"http://10.0.0.5@203.0.113.1/x", "10.0.0.5", false},
      {"", "10.0.0.5", false},
  };
  for (const Row& r : rows) EXPECT_EQ(LocationOn(r.location, r.ip), r.want) << r.location;
}

TEST(DiscoveryRulesTest, Description) {
  auto [name, model] = ParseDescription(
      R"(<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion/>)"
      R"(<device><friendlyName>Living room</friendlyName><modelName>OLED55C1</modelName>)"
      R"(</device></root>)");
  EXPECT_EQ(name, "Living room");
  EXPECT_EQ(model, "OLED55C1");
  // A truncated document gives two empty strings rather than an error.
  auto [n2, m2] = ParseDescription("<root><device>");
  EXPECT_EQ(n2, "");
  EXPECT_EQ(m2, "");
}

}  // namespace
}  // namespace tx::lgtv
