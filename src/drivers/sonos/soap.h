// The speaker's UPnP control interface: building SOAP requests, reading
// elements out of the answers, the device description, and the client that
// sends one request per call over the shared HTTP layer.
//
// Thread safety: pure functions; a Client is immutable and may be used from
// any number of threads at once.
#ifndef TX_DRIVERS_SONOS_SOAP_H_
#define TX_DRIVERS_SONOS_SOAP_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "netutil/http_client.h"

namespace tx::sonos {

inline constexpr int kPort = 1400;
inline constexpr char kAVTransport[] = "urn:schemas-upnp-org:service:AVTransport:1";
inline constexpr char kRenderingControl[] = "urn:schemas-upnp-org:service:RenderingControl:1";
inline constexpr char kZonePlayer[] = "urn:schemas-upnp-org:device:ZonePlayer:1";
inline constexpr char kDescriptionPath[] = "/xml/device_description.xml";
// The most of a description read: a speaker's is about 10 KB; a longer one
// fails.
inline constexpr size_t kDescriptionCap = 64 << 10;

// The arguments of an action after InstanceID, in order.
using Args = std::vector<std::pair<std::string, std::string>>;

// "http://host:port" (1400 when port is 0); an IPv6 host goes in brackets.
std::string BaseURL(const std::string& host, int port);

// The control path of one of the two services used; "" for any other.
std::string_view ControlPath(std::string_view service);

// `s` with & ' < > and " written as &amp; &#39; &lt; &gt; and &#34;.
std::string EscapeXml(std::string_view s);

// The POST of `action` of `service` to the speaker at `base`: the SOAP
// envelope without white space between elements, the quoted SOAPACTION and
// the XML Content-Type.
netutil::HttpRequest SOAPRequest(std::string_view base, std::string_view service,
                                 std::string_view action, const Args& args);

// The text between the first opening element named `name` (with or without
// a namespace prefix such as "dc:", with or without attributes) and the
// next closing element of that name; "" when there is none. The name is
// taken whole: "title" finds neither "<dc:subtitle>" nor "<titles>".
// References are not decoded.
std::string Tag(std::string_view text, std::string_view name);

// The track's texts shown on the record.
struct Track {
  std::string title;
  std::string subtitle;  // the creator, else the stream's text (a radio station's)
  std::string album;
};

// The track of a GetPositionInfo answer: its TrackMetaData arrives escaped,
// so it is decoded once, and each text read from it once more.
Track ParseTrack(std::string_view position_info);

// The texts read from a device description.
struct Description {
  std::string room;
  std::string model;
  std::string display;
};

// Reads the "device" element under the document's root. Fails with the XML
// reader's error, or with "not a Sonos" when it names neither a room nor a
// model.
Result<Description> ParseDescription(std::string_view xml);

struct ClientOptions {
  Duration timeout = 4s;      // the whole request
  size_t max_body = 1 << 20;  // bytes of an answer read; the rest is dropped
};

class Client {
 public:
  explicit Client(ClientOptions options = {});

  // One SOAP call. Returns the body of a 200 answer; fails with the HTTP
  // layer's error, "Sonos refused <action> (UPnP error <code>)" for a fault
  // that carries an error code, or "Sonos answered <status line>".
  Result<std::string> Call(const Context& ctx, std::string_view base, std::string_view service,
                           std::string_view action, const Args& args = {}) const;

  // Reads the device description at `base`. Fails with the HTTP layer's
  // error (a description over kDescriptionCap included), "not a Sonos" for
  // a status other than 200, or as ParseDescription does.
  Result<Description> Describe(const Context& ctx, std::string_view base) const;

 private:
  netutil::HttpClient http_;
};

}  // namespace tx::sonos

#endif  // TX_DRIVERS_SONOS_SOAP_H_
