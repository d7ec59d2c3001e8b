// The local HTTP interface of Shelly devices as the driver speaks it: the
// "/shelly" information answer and what it tells (generation, dimming,
// model), the status answers of the first channel, the paths that read and
// switch it, and the brightness levels of commands.
//
// Thread safety: constants and pure functions.
#ifndef TX_DRIVERS_SHELLY_PROTOCOL_H_
#define TX_DRIVERS_SHELLY_PROTOCOL_H_

#include <map>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "core/model.h"

namespace tx::shelly {

inline constexpr int kPort = 80;

// The texts the driver reports.
inline constexpr char kPasswordSet[] =
    "this Shelly has a password set: turn off restricted login in its web page or app";
inline constexpr char kNotAShelly[] = "not a Shelly";
inline constexpr char kNotAnswering[] = "Not answering. Is it powered, and on this Wi-Fi?";
inline constexpr char kPasswordNote[] =
    "Has a password: turn off restricted login on the Shelly first";

// "http://host:port" (an IPv6 host in brackets); port 0 means 80.
std::string BaseURL(const std::string& host, int port);

// The answer to "/shelly": the keys the driver reads.
struct Info {
  std::string type;  // "type": first-generation model code
  int gen = 0;       // "gen": 0 when absent (first generation)
  std::string app;   // "app": second-generation application name
  std::string model;
  std::string name;
  bool auth = false;     // "auth": first generation, login restricted
  bool auth_en = false;  // "auth_en": second generation, login restricted
  // Not from the answer: a first-generation device whose type does not say
  // it dims, but whose channel answered as "/light/0" (a Bulb Duo).
  bool light = false;
};

// Reads an Info from a decoded answer. Absent keys and JSON null keep their
// defaults; a key of another type, or an answer that is not an object (or
// null), is an error. Other keys are ignored.
Result<Info> ParseInfo(const Json& answer);

// Whether the answer says anything: a type, a generation or an app.
bool Known(const Info& in);
// The device dims: the lower-case type followed by the app contains "dim",
// "bulb" or "rgbw", or begins with "shdm"; or its channel is a light.
bool IsDimmer(const Info& in);
// The device speaks the second generation's "/rpc/" calls (gen 2 or more).
bool IsGen2(const Info& in);
// The app, else the model, else the type.
std::string ModelOf(const Info& in);

// The stored cache of an Info ("gen", "type", "app") and back. A "gen" that
// is missing or not a number reads as 0.
Info FromExtras(const std::map<std::string, std::string>& extra);
std::map<std::string, std::string> ToExtras(const Info& in);

// The output's state and brightness (0 when not reported).
struct Reading {
  bool on = false;
  int brightness = 0;
};

// The path that reads the first channel: "/relay/0" or "/light/0", or
// "/rpc/Switch.GetStatus?id=0" or "/rpc/Light.GetStatus?id=0".
std::string StatusPath(const Info& in);
// Reads the answer of StatusPath ("ison" or "output", and "brightness");
// absent or null keys read as off and 0, other types are errors.
Result<Reading> ParseReading(const Info& in, const Json& answer);
// The path that switches the first channel on or off, with `level` (1 to
// 100) when it is above 0 and the device dims. The query's keys are in byte
// order: "/light/0?brightness=50&turn=on", "/rpc/Switch.Set?id=0&on=false".
std::string SetPath(const Info& in, bool on, int level);

// The level a brightness command sends, from the record's current level:
// "up" adds 10, "down" takes 10, "set" uses the command's number (a value
// that is not a number counts as 0); the result is cut toward zero and
// clamped to 1..100.
int CommandLevel(const core::Command& cmd, double current);

}  // namespace tx::shelly

#endif  // TX_DRIVERS_SHELLY_PROTOCOL_H_
