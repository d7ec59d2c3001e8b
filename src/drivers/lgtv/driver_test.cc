// Discovery through the search and fetch seams: one find per address, the
// DIAL answers of other devices dropped, descriptions fetched only from the
// answering address, and the driver's names.
#include "drivers/lgtv/driver.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <mutex>
#include <thread>

#include "testing/hostile/hostile_xml.h"

namespace tx::lgtv {
namespace {

// Every fake fetch returns this description. Friendly should read its friendlyName and modelName,
// so each fetched TV gets the name "Bedroom" and the model "43UN7000".
constexpr char kDescription[] =
    "<root><device><friendlyName>Bedroom</friendlyName><modelName>43UN7000</modelName>"
    "</device></root>";

TEST(DiscoverTest, OneFindPerAddress) {
  std::mutex mu;
  std::vector<std::string> searched, fetched;
  DriverOptions o;
  o.ssdp = [&](const Context& ctx, const std::string& st, Duration wait) {
    // Both seams lock mu before touching the recorded lists, so the test holds whether or not
    // Discover runs its searches at the same time.
    std::lock_guard lock(mu);
    searched.push_back(st);
    // Each search must be given a 2s wait, and the context must still be live while the search
    // runs.
    EXPECT_EQ(wait, 2s);
    EXPECT_FALSE(ctx.Done());
    std::vector<netutil::SSDPResponse> out;
    if (st == "urn:lge-com:service:webos-second-screen:1") {
      out.push_back({"10.0.0.5", "http://10.0.0.5:1918/a.xml", st, "u1", "Linux WebOS/4"});
      out.push_back({"10.0.0.5", "http://10.0.0.5:1918/b.xml", st, "u2", "Linux WebOS/4"});
      out.push_back({"10.0.0.7", "http://10.0.0.99/x.xml", st, "u3", "webOS"});
    } else {
      out.push_back({"10.0.0.5", "http://10.0.0.5:1918/c.xml", st, "u4", "WebOS TV"});
      out.push_back({"10.0.0.8", "http://10.0.0.8/d.xml", st, "u5", "Roku/9.0 UPnP/1.0"});
      out.push_back({"10.0.0.9", "", st, "u6", "Linux/3 UPnP/1.0 WEBOS/6"});
    }
    return out;
  };
  o.fetch = [&](const Context& ctx, const std::string& url, Duration limit,
                size_t cap) -> Result<std::string> {
    std::lock_guard lock(mu);
    fetched.push_back(url);
    EXPECT_EQ(limit, 2s);
    // The body cap the driver passes is 64 << 10, which is 65536 bytes.
    EXPECT_EQ(cap, size_t{64} << 10);
    EXPECT_FALSE(ctx.Done());
    return std::string(kDescription);
  };
  Driver d(o);
  EXPECT_EQ(d.Kind(), "lgtv");
  EXPECT_EQ(d.Label(), "LG TV (webOS)");
  EXPECT_EQ(d.DefaultPort(), 3000);

  std::vector<core::Found> found = d.Discover(Context());
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].host, "10.0.0.5");
  EXPECT_EQ(found[0].name, "Bedroom");
  EXPECT_EQ(found[0].model, "43UN7000");
  EXPECT_EQ(found[0].port, 3000);
  EXPECT_EQ(found[0].driver, "lgtv");
  EXPECT_EQ(found[0].note, "You'll choose Allow on the TV once");
  // A description elsewhere than on the answering address is not fetched.
  EXPECT_EQ(found[1].host, "10.0.0.7");
  EXPECT_EQ(found[1].name, "LG TV");
  EXPECT_EQ(found[1].model, "");
  EXPECT_EQ(found[2].host, "10.0.0.9");
  EXPECT_EQ(found[2].name, "LG TV");
  EXPECT_EQ(searched, (std::vector<std::string>{"urn:lge-com:service:webos-second-screen:1",
                                                "urn:dial-multiscreen-org:service:dial:1"}));
  EXPECT_EQ(fetched, (std::vector<std::string>{"http://10.0.0.5:1918/a.xml"}));
}

TEST(DiscoverTest, FailedFetchGivesTheDefaultName) {
  DriverOptions o;
  o.ssdp = [](const Context&, const std::string& st, Duration) {
    std::vector<netutil::SSDPResponse> out;
    if (st == "urn:lge-com:service:webos-second-screen:1") {
      out.push_back({"10.0.0.5", "http://10.0.0.5:1918/a.xml", st, "u1", ""});
    }
    return out;
  };
  // A refused connection and a body that is not a description must each give the default name and
  // an empty model.
  for (bool fails : {true, false}) {
    o.fetch = [fails](const Context&, const std::string&, Duration, size_t) -> Result<std::string> {
      if (fails) return Fail(Error("connection refused"));
      return std::string("<html>not a description");
    };
    std::vector<core::Found> found = Driver(o).Discover(Context());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].name, "LG TV");
    EXPECT_EQ(found[0].model, "");
  }
}

TEST(DiscoverTest, FetchesTheDescriptionOverHttp) {
  httplib::Server srv;
  srv.Get("/desc.xml", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;  // the status is not looked at
    res.set_content(kDescription, "text/xml");
  });
  // A description of `size` bytes, nearly all of it the name.
  auto padded = [](size_t size) {
    const std::string head = "<root><device><friendlyName>";
    const std::string tail = "</friendlyName></device></root>";
    // The head is 28 bytes and the tail 31, so the padding is size minus 59 bytes of 'x'.
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  // The cap comes from default options, so the big body is one byte over the cap and the long body
  // is exactly at it.
  const size_t cap = DriverOptions{}.body_cap;
  srv.Get("/big.xml", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(padded(cap + 1), "text/xml");
  });
  srv.Get("/long.xml", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(padded(cap), "text/xml");
  });
  // Within the cap, but its device element carries 5,000 attributes.
  srv.Get("/hostile.xml", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "<root>" + testing::ManyAttributes("device", 5000, "<friendlyName>Hostile</friendlyName>") +
            "</root>",
        "text/xml");
  });
  // The server binds a loopback address on any free port. Friendly is given that same address as
  // the answering host, so the location counts as on it.
  int port = srv.bind_to_any_port("127.0.0.23");
  ASSERT_GT(port, 0);
  // listen_after_bind blocks, so the server runs on its own thread until stop and join at the end.
  std::thread t([&] { srv.listen_after_bind(); });
  Driver d;
  auto [name, model] =
      d.Friendly(Context(), fmt::format("http://127.0.0.23:{}/desc.xml", port), "127.0.0.23");
  EXPECT_EQ(name, "Bedroom");
  EXPECT_EQ(model, "43UN7000");
  // A description longer than any TV's (64 KiB), or with more attributes
  // on one element than a TV sends, is not read at all.
  auto [big, big_model] =
      d.Friendly(Context(), fmt::format("http://127.0.0.23:{}/big.xml", port), "127.0.0.23");
  // One byte over the cap gives an empty name, not a shortened one.
  EXPECT_EQ(big, "");
  auto [longest, longest_model] =
      d.Friendly(Context(), fmt::format("http://127.0.0.23:{}/long.xml", port), "127.0.0.23");
  // At exactly the cap the whole name is read. With the 64 KiB cap that is 65536 - 59 = 65477
  // bytes of 'x'.
  EXPECT_EQ(longest.size(), cap - 59);
  auto [hostile, hostile_model] =
      d.Friendly(Context(), fmt::format("http://127.0.0.23:{}/hostile.xml", port), "127.0.0.23");
  // This body is within the cap, yet the name still comes back empty.
  EXPECT_EQ(hostile, "");
  srv.stop();
  t.join();
}

}  // namespace
}  // namespace tx::lgtv
