// The Samsung TV's two interfaces as data: the REST base and channel bases
// of a stored TV, the channel address, the messages written on the
// remote-control channel, the key tables, and decoding of the REST
// information answer and of the channel's events.
//
// Thread safety: constants and pure functions.
#ifndef TX_DRIVERS_SAMSUNGTV_PROTOCOL_H_
#define TX_DRIVERS_SAMSUNGTV_PROTOCOL_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/model.h"

namespace tx::samsungtv {

inline constexpr int kPort = 8001;     // REST and the plain channel
inline constexpr int kTLSPort = 8002;  // the channel over TLS (the stored default)
// The longest message taken on the channel: the TV's longest, its app list,
// is some tens of KiB.
inline constexpr uint64_t kMessageCap = 1 << 20;

inline constexpr char kNobodyAllowed[] = "nobody chose Allow on the TV in time";
// The TV refused the hub (a time-out of its prompt or a refusal).
const Error& ErrRefused();

// Where a stored TV is asked: the REST base and the channel bases to try,
// in order. Ports 0, 8001 and 8002 give REST on 8001 and "wss://" on 8002
// then "ws://" on 8001; another port serves both on itself over "ws://".
struct Addresses {
  std::string rest;
  std::vector<std::string> ws_bases;
};
Addresses AddressesOf(const std::string& host, int port);

// The channel address on `base`: the remote-control path with the
// escaped Base64 of the product name, and "&token=" with the escaped token
// when one is known.
std::string ChannelURL(const std::string& base, const std::string& token);

// Messages written on the channel (compact JSON, keys in byte order).
std::string KeyMessage(std::string_view remote_key);
std::string TextMessage(std::string_view text);
std::string LaunchMessage(std::string_view app_id);
std::string AppsRequest();

// The nav key names, in table order, and the remote key of a nav key.
const std::vector<std::string>& NavKeys();
std::optional<std::string> NavRemoteKey(std::string_view nav_key);
// The remote key of a media action.
std::optional<std::string> MediaRemoteKey(std::string_view action);
// The input list: each id is also the remote key that selects it.
const std::vector<core::Option>& Inputs();

// The REST information answer.
struct Info {
  std::string name;         // top-level "name"
  std::string device_name;  // device."name"
  std::string model;        // device."modelName"
  std::string power_state;  // device."PowerState"
  std::string wifi_mac;     // device."wifiMac"
  std::string network;      // device."networkType": "wired", "wireless"
  std::string token_auth;   // device."TokenAuthSupport"
};
// The longest answer to the REST info request read (a TV's is about 1 KiB);
// a longer one fails the request.
inline constexpr size_t kInfoCap = 256 << 10;
// Decodes a 200 answer body. Fails with the decoding error (more than
// json::kMaxDeviceValues values included), or with "not a Samsung TV" when
// it has neither a model name nor a top-level name.
Result<Info> ParseInfo(std::string_view body);

// One event read on the channel. A frame that is not a JSON object, or
// holds more than json::kMaxDeviceValues values, gives an empty name.
struct Event {
  std::string name;   // "event"
  std::string token;  // data."token" when it is text
  Json data;          // "data", null when absent
};
Event DecodeEvent(std::string_view frame);

// The apps of an "ed.installedApp.get" event's data, in the TV's order.
std::vector<core::Option> AppsOf(const Json& data);

}  // namespace tx::samsungtv

#endif  // TX_DRIVERS_SAMSUNGTV_PROTOCOL_H_
