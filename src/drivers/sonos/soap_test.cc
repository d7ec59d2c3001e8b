// The SOAP request, element reading, the track's double decoding and the
// device descriptions, over the real captures.
#include "drivers/sonos/soap.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/fs.h"

namespace tx::sonos {
namespace {

// Reads a capture from the TX_SONOS_FIXTURES directory. A failed read is recorded as a test
// failure naming the file, and empty text is returned so the test goes on and fails on its own
// checks.
std::string Fixture(const std::string& name) {
  Result<std::string> text = fs::ReadFile(fs::Join(TX_SONOS_FIXTURES, name));
  EXPECT_TRUE(text.has_value()) << name;
  return text.value_or("");
}

// Returns the value of the first header whose name matches exactly, case included. A missing
// header gives an empty string, so a comparison fails with a readable diff.
std::string Header(const netutil::HttpRequest& req, const std::string& name) {
  for (const auto& [k, v] : req.headers) {
    if (k == name) return v;
  }
  return "";
}

// The envelope opening that follows the XML declaration in every request body. The Request test
// compares the rest of the body against this text, the action element and the closing tags.
constexpr char kEnvelope[] =
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";

// Each expected action element starts with InstanceID 0 although no case passes it. The
// GetPositionInfo case, with no arguments, shows the element still carries it.
TEST(SOAPTest, Request) {
  struct Case {
    std::string service;
    std::string action;
    Args args;
    std::string path;
    std::string inner;  // the action element
  };
  std::vector<Case> cases = {
      {kRenderingControl,
       "SetVolume",
       {{"Channel", "Master"}, {"DesiredVolume", "100"}},
       "/MediaRenderer/RenderingControl/Control",
       "<u:SetVolume xmlns:u=\"urn:schemas-upnp-org:service:RenderingControl:1\">"
       "<InstanceID>0</InstanceID><Channel>Master</Channel><DesiredVolume>100</DesiredVolume>"
       "</u:SetVolume>"},
      {kAVTransport,
       "Play",
       {{"Speed", "1"}},
       "/MediaRenderer/AVTransport/Control",
       "<u:Play xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
       "<InstanceID>0</InstanceID><Speed>1</Speed></u:Play>"},
      {kAVTransport,
       "GetPositionInfo",
       {},
       "/MediaRenderer/AVTransport/Control",
       "<u:GetPositionInfo xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
       "<InstanceID>0</InstanceID></u:GetPositionInfo>"},
  };
  // The declaration, with either kind of quotes.
  static const RE2 kDeclaration(R"(<\?xml version=["']1\.0["'] encoding=["']utf-8["']\?>)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    // The address is never contacted: SOAPRequest only builds the request, and its URL is the base
    // followed by the service's control path.
    netutil::HttpRequest req = SOAPRequest("http://127.0.0.9:1400", c.service, c.action, c.args);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.url, "http://127.0.0.9:1400" + c.path);
    EXPECT_EQ(Header(req, "SOAPACTION"), "\"" + c.service + "#" + c.action + "\"");
    EXPECT_EQ(Header(req, "Content-Type"), "text/xml; charset=\"utf-8\"");
    re2::StringPiece body(req.body);
    // Consume strips the declaration from the front of the body. ASSERT ends the case when it is
    // absent, because the comparison that follows would then be meaningless.
    ASSERT_TRUE(RE2::Consume(&body, kDeclaration)) << req.body;
    EXPECT_EQ(std::string(body), std::string(kEnvelope) + c.inner + "</s:Body></s:Envelope>");
  }
}

// Argument text is escaped once on the way out: & becomes &amp;, ' becomes &#39;, " becomes &#34;,
// and < > become &lt; &gt;. Text that is already escaped, such as "&amp;", is escaped again to
// "&amp;amp;", so callers must pass raw text.
TEST(SOAPTest, ArgumentsAreEscaped) {
  struct Case {
    std::string value;
    std::string written;
  };
  std::vector<Case> cases = {
      {"Rock & Roll", "Rock &amp; Roll"}, {"it's", "it&#39;s"},   {"<b>", "&lt;b&gt;"},
      {"say \"hi\"", "say &#34;hi&#34;"}, {"&amp;", "&amp;amp;"}, {"plain", "plain"},
  };
  for (const Case& c : cases) {
    // The action name "X" does not matter here, because escaping depends only on the argument's
    // value.
    netutil::HttpRequest req = SOAPRequest("http://h:1400", kAVTransport, "X", {{"V", c.value}});
    EXPECT_NE(req.body.find("<V>" + c.written + "</V>"), std::string::npos)
        << c.value << " in " << req.body;
  }
}

// Tag matches an element by its local name whatever its prefix, so "title" finds dc:title. It
// returns the first match's inner text verbatim, entities included. It gives "" when the element
// is missing or unclosed, or when the name is only the start of a longer one ("titles",
// "albumArtURI"). "subtitle", which comes first, is not taken for "title".
TEST(SOAPTest, Tag) {
  const std::string meta =
      "<DIDL-Lite xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><item id=\"-1\">"
      "<res protocolInfo=\"sonos.com-spotify:*:audio/x-spotify:*\">x-sonos-spotify:1</res>"
      "<upnp:albumArtURI>/getaa?s=1&amp;u=x</upnp:albumArtURI>"
      "<dc:subtitle>Not the title</dc:subtitle><dc:title>Ex&apos;s &amp; Oh&apos;s</dc:title>"
      "<dc:creator>Elle\nKing</dc:creator><upnp:album>Love Stuff</upnp:album></item></DIDL-Lite>";
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  std::vector<Case> cases = {
      {"album", meta, "Love Stuff"},  // not the albumArtURI before it
      {"title", meta, "Ex&apos;s &amp; Oh&apos;s"},
      {"creator", meta, "Elle\nKing"},
      {"res", meta, "x-sonos-spotify:1"},
      {"albumArtURI", meta, "/getaa?s=1&amp;u=x"},
      {"streamContent", meta, ""},
      {"item", "<item>\n<a/>\n</item>", "\n<a/>\n"},
      {"title", "<titles>a</titles>", ""},
      {"title", "<dc:title>open only", ""},
      {"errorCode",
       "<s:Fault><detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">"
       "<errorCode>701</errorCode></UPnPError></detail></s:Fault>",
       "701"},
      {"CurrentVolume", "<CurrentVolume>12</CurrentVolume><CurrentVolume>9</CurrentVolume>", "12"},
  };
  // The item case shows inner text is returned as it stands, with newlines and nested elements
  // kept.
  for (const Case& c : cases) {
    EXPECT_EQ(Tag(c.text, c.name), c.want) << c.name << " in " << c.text;
  }
}

// The metadata sits escaped inside TrackMetaData, so ParseTrack decodes twice. In the radio case,
// "&amp;amp;" becomes "&amp;" and then "&". With no creator, the subtitle comes from streamContent
// and the album stays empty.
TEST(SOAPTest, TrackMetaDataIsDecodedTwice) {
  Track t = ParseTrack(Fixture("getpositioninfo-spotify.xml"));
  EXPECT_EQ(t.title, "Ex's & Oh's");
  EXPECT_EQ(t.subtitle, "Elle King");
  EXPECT_EQ(t.album, "Love Stuff");

  // A radio stream: no creator, the stream's text instead.
  Track radio = ParseTrack(
      "<TrackMetaData>&lt;DIDL-Lite&gt;&lt;r:streamContent&gt;Miles Davis &amp;amp; Co"
      "&lt;/r:streamContent&gt;&lt;dc:title&gt;Jazz FM&lt;/dc:title&gt;&lt;/DIDL-Lite&gt;"
      "</TrackMetaData>");
  EXPECT_EQ(radio.title, "Jazz FM");
  EXPECT_EQ(radio.subtitle, "Miles Davis & Co");
  EXPECT_EQ(radio.album, "");

  // Empty metadata gives empty fields rather than an error.
  Track none = ParseTrack("<TrackMetaData></TrackMetaData>");
  EXPECT_EQ(none.title, "");
  EXPECT_EQ(none.subtitle, "");
}

// In these captures the display name is the model without its leading "Sonos ". Errors are matched
// by prefix: a root with no device, or with a device lacking Sonos fields, gives "not a Sonos",
// while unclosed markup gives "bad XML".
TEST(SOAPTest, Description) {
  struct Case {
    std::string name;
    std::string xml;
    std::string room, model, display;
    std::string error;
  };
  std::vector<Case> cases = {
      {"play3", Fixture("device_description-play3.xml"), "Chambre coline", "Sonos PLAY:3", "PLAY:3",
       ""},
      {"playbar", Fixture("device_description-playbar.xml"), "TV", "Sonos Playbar", "Playbar", ""},
      {"connectamp", Fixture("device_description-connectamp.xml"), "Piscine", "Sonos CONNECT:AMP",
       "CONNECT:AMP", ""},
      {"another device", "<root><device><friendlyName>TV</friendlyName></device></root>", "", "",
       "", "not a Sonos"},
      {"no device", "<root/>", "", "", "", "not a Sonos"},
      {"not XML", "<html><body>hello", "", "", "", "bad XML"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Description> d = ParseDescription(c.xml);
    if (!c.error.empty()) {
      ASSERT_FALSE(d.has_value());
      // starts_with is used so the message may carry detail after the expected prefix.
      EXPECT_TRUE(d.error().message().starts_with(c.error)) << d.error().message();
      continue;
    }
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(d->room, c.room);
    EXPECT_EQ(d->model, c.model);
    EXPECT_EQ(d->display, c.display);
  }
}

// Port 0 means the default 1400, a given port is kept, and an IPv6 literal is put in brackets.
TEST(SOAPTest, BaseURL) {
  struct Case {
    std::string host;
    int port;
    std::string want;
  };
  std::vector<Case> cases = {
      {"192.168.1.20", 0, "http://192.168.1.20:1400"},
      {"192.168.1.20", 1401, "http://192.168.1.20:1401"},
      {"fe80::1", 0, "http://[fe80::1]:1400"},
      {"speaker.local", 1400, "http://speaker.local:1400"},
  };
  for (const Case& c : cases) EXPECT_EQ(BaseURL(c.host, c.port), c.want) << c.host;
}

}  // namespace
}  // namespace tx::sonos
