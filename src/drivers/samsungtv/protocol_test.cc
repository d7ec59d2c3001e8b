// The TV's addresses, the channel address and the messages, byte for byte;
// the key tables; decoding of the REST answer and of channel events.
#include "drivers/samsungtv/protocol.h"

#include <gtest/gtest.h>

namespace tx::samsungtv {
namespace {

// Covers the three standard-port cases, a non-standard port, and IPv6 hosts, which must be
// bracketed in every URL.
TEST(ProtocolTest, AddressesByPort) {
  struct Row {
    std::string host;
    int port;
    std::string rest;
    std::vector<std::string> bases;
  };
  const Row rows[] = {
      {"10.0.0.5", 0, "http://10.0.0.5:8001", {"wss://10.0.0.5:8002", "ws://10.0.0.5:8001"}},
      {"10.0.0.5", 8001, "http://10.0.0.5:8001", {"wss://10.0.0.5:8002", "ws://10.0.0.5:8001"}},
      {"10.0.0.5", 8002, "http://10.0.0.5:8001", {"wss://10.0.0.5:8002", "ws://10.0.0.5:8001"}},
      {"10.0.0.5", 9000, "http://10.0.0.5:9000", {"ws://10.0.0.5:9000"}},
      {"fe80::1", 0, "http://[fe80::1]:8001", {"wss://[fe80::1]:8002", "ws://[fe80::1]:8001"}},
      {"fe80::1", 9000, "http://[fe80::1]:9000", {"ws://[fe80::1]:9000"}},
  };
  for (const Row& r : rows) {
    Addresses a = AddressesOf(r.host, r.port);
    EXPECT_EQ(a.rest, r.rest) << r.host << " " << r.port;
    EXPECT_EQ(a.ws_bases, r.bases) << r.host << " " << r.port;
  }
}

// The base is passed in as-is. Only the path, the encoded name and the optional token are added.
TEST(ProtocolTest, ChannelURL) {
  struct Row {
    std::string token, want;
  };
  // The expected name parameter is the escaped Base64 that ChannelURL builds from the product
  // name.
  const std::string path =
      "wss://10.0.0.5:8002/api/v2/channels/samsung.remote.control?name=VGFybml4";
  const Row rows[] = {
      {"", path},
      {"12345678", path + "&token=12345678"},
      {"a b&c=d/+%", path + "&token=a+b%26c%3Dd%2F%2B%25"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(ChannelURL("wss://10.0.0.5:8002", r.token), r.want) << r.token;
  }
}

// Messages are compared byte for byte, which pins compact output and keys in byte order, such as
// "Cmd" before "DataOfCmd" before "Option".
TEST(ProtocolTest, Messages) {
  struct Row {
    std::string got, want;
  };
  const Row rows[] = {
      {KeyMessage("KEY_UP"),
       R"({"method":"ms.remote.control","params":{"Cmd":"Click","DataOfCmd":"KEY_UP",)"
       R"("Option":"false","TypeOfRemote":"SendRemoteKey"}})"},
      {TextMessage("hi"),
       R"({"method":"ms.remote.control","params":{"Cmd":"aGk=","DataOfCmd":"base64",)"
       R"("TypeOfRemote":"SendInputString"}})"},
      {TextMessage(""), R"({"method":"ms.remote.control","params":{"Cmd":"","DataOfCmd":"base64",)"
                        R"("TypeOfRemote":"SendInputString"}})"},
      {LaunchMessage("111299001912"),
       R"({"method":"ms.channel.emit","params":{"data":{"action_type":"DEEP_LINK",)"
       R"("appId":"111299001912","metaTag":""},"event":"ed.apps.launch","to":"host"}})"},
      {AppsRequest(),
       R"({"method":"ms.channel.emit","params":{"event":"ed.installedApp.get","to":"host"}})"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want);
}

TEST(ProtocolTest, KeyTables) {
  // Twelve nav names, including both "menu" and "settings", which share a remote key.
  EXPECT_EQ(NavKeys().size(), 12u);
  struct Row {
    std::optional<std::string> got, want;
  };
  // Covers renamed keys ("ok", "back"), shared keys ("settings", "next", "prev") and unknown
  // names, which must give nullopt.
  const Row rows[] = {
      {NavRemoteKey("up"), "KEY_UP"},
      {NavRemoteKey("ok"), "KEY_ENTER"},
      {NavRemoteKey("back"), "KEY_RETURN"},
      {NavRemoteKey("settings"), "KEY_MENU"},
      {NavRemoteKey("source"), "KEY_SOURCE"},
      {NavRemoteKey("search"), std::nullopt},
      {MediaRemoteKey("play_pause"), "KEY_PLAY"},
      {MediaRemoteKey("next"), "KEY_FF"},
      {MediaRemoteKey("prev"), "KEY_REWIND"},
      {MediaRemoteKey("stop"), std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want);
  // The inputs stay in order: HDMI 1 to 4, then TV, with each id being the remote key that selects
  // it.
  ASSERT_EQ(Inputs().size(), 5u);
  EXPECT_EQ(Inputs()[1].id, "KEY_HDMI2");
  EXPECT_EQ(Inputs()[4].name, "TV");
}

TEST(ProtocolTest, ParseInfo) {
  struct Row {
    std::string body;
    std::string error;  // "" for success
    std::string model, name, device_name, power;
  };
  // The first row keeps the "[TV] " prefixes, since ParseInfo leaves that cut to discovery, and
  // ignores unknown fields such as "other".
  const Row rows[] = {
      {R"({"name":"[TV] A","device":{"name":"[TV] B","modelName":"UE43LS003",)"
       R"("PowerState":"standby","wifiMac":"aa:bb:cc:dd:ee:ff","other":1}})",
       "", "UE43LS003", "[TV] A", "[TV] B", "standby"},
      {R"({"name":"only a name"})", "", "", "only a name", "", ""},
      {R"({"device":{"modelName":"M"}})", "", "M", "", "", ""},
      {R"({"id":"x","device":{"name":"no model"}})", "not a Samsung TV", "", "", "", ""},
      {R"([1,2])", "not a Samsung TV", "", "", "", ""},
  };
  for (const Row& r : rows) {
    Result<Info> got = ParseInfo(r.body);
    if (!r.error.empty()) {
      ASSERT_FALSE(got.has_value()) << r.body;
      EXPECT_EQ(got.error().message(), r.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << r.body << ": " << got.error().message();
    EXPECT_EQ(got->model, r.model);
    EXPECT_EQ(got->name, r.name);
    EXPECT_EQ(got->device_name, r.device_name);
    EXPECT_EQ(got->power_state, r.power);
  }
  // Malformed JSON fails with the decoder's error.
  EXPECT_FALSE(ParseInfo("{").has_value());
  std::string many = R"({"name":"[TV] A","x":[)";
  // kMaxDeviceValues zeros, plus the object, the name and the array itself, push the count past
  // the cap even though the body is short.
  for (size_t i = 0; i < json::kMaxDeviceValues; ++i) many += "0,";
  // Replaces the trailing comma with the closing bracket, so the array stays valid and only the
  // value count can fail.
  many.back() = ']';
  Result<Info> got = ParseInfo(many + "}");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "invalid JSON: too many values");
}

TEST(ProtocolTest, EventsAndApps) {
  Event e = DecodeEvent(
      R"({"data":{"clients":[],"id":"x","token":"12345678"},"event":"ms.channel.connect"})");
  EXPECT_EQ(e.name, "ms.channel.connect");
  EXPECT_EQ(e.token, "12345678");
  EXPECT_EQ(DecodeEvent("not json").name, "");
  // A numeric token does not count as text and so gives an empty token.
  EXPECT_EQ(DecodeEvent(R"({"event":"ms.channel.connect","data":{"token":5}})").token, "");

  Event apps =
      DecodeEvent(R"({"data":{"data":[{"appId":"111299001912","name":"YouTube"},7,)"
                  R"({"appId":"3201608010191","name":"Deezer"}]},"event":"ed.installedApp.get"})");
  // The stray 7 between the two apps is skipped, which leaves two apps in order.
  std::vector<core::Option> got = AppsOf(apps.data);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, "111299001912");
  EXPECT_EQ(got[1].name, "Deezer");
  // Data that is not an object gives no apps.
  EXPECT_TRUE(AppsOf(Json::array()).empty());

  // Within the channel's cap, but more values than any event of a TV.
  std::string many = R"({"event":"ed.installedApp.get","data":{"data":[)";
  // The same value-count overflow, built from empty objects inside an app list.
  for (size_t i = 0; i < json::kMaxDeviceValues; ++i) many += "{},";
  many.back() = ']';
  many += "}}";
  // Staying under kMessageCap shows that the rejection comes from the value cap, not from message
  // size.
  ASSERT_LT(many.size(), kMessageCap);
  EXPECT_EQ(DecodeEvent(many).name, "");
}

}  // namespace
}  // namespace tx::samsungtv
