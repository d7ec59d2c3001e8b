// A fake mDNS responder for tests and for trying the hub by hand: it
// answers PTR questions for the TV remote service with one answer per
// announced TV, sent by unicast to the asker: the PTR record, and unless
// the TV is announced "PTR only", its SRV and A records. It listens either
// on a unicast address and port (tests point a browse at it) or on the
// mDNS group 224.0.0.251:5353 joined on the loopback interface (inside a
// namespace whose loopback carries multicast). It logs every question.
//
// Thread safety: every method may be called from any thread.
#ifndef TX_TESTING_GOOGLETV_FAKE_MDNS_H_
#define TX_TESTING_GOOGLETV_FAKE_MDNS_H_

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "netutil/sock.h"

namespace tx::testing {

struct AnnouncedTV {
  std::string instance;  // one label, sent as given ("Den\ TV" keeps its backslash)
  std::string host;      // the SRV target ("Android-3.local")
  std::string ip;        // the A record's address
  int port = 6466;
  bool ptr_only = false;
};

struct FakeMdnsOptions {
  std::string addr = "127.0.0.1";  // unicast mode
  int port = 0;                    // 0: a free port
  bool group = false;              // listen on 224.0.0.251:5353 on the loopback instead
  std::string service = "_androidtvremote2._tcp.local";
  std::vector<AnnouncedTV> tvs;
  std::function<void(const std::string& line)> on_log;
};

class FakeMdns {
 public:
  static Result<std::unique_ptr<FakeMdns>> Start(FakeMdnsOptions options);
  ~FakeMdns();

  int port() const { return port_; }
  // Questions received for the service, and answers sent.
  int Questions() const;
  int Answers() const;
  // The last datagram received, as sent, and the port it came from.
  std::string LastQuery() const;
  int LastAskerPort() const;
  void SetTVs(std::vector<AnnouncedTV> tvs);

  // The answer datagram for one TV.
  std::string AnswerFor(const AnnouncedTV& tv) const;

 private:
  explicit FakeMdns(FakeMdnsOptions options) : opt_(std::move(options)) {}
  void Serve(std::stop_token stop);

  FakeMdnsOptions opt_;
  netutil::Fd fd_;
  int port_ = 0;
  netutil::Waker wake_;

  mutable std::mutex mu_;
  int questions_ = 0;             // guarded by mu_
  int answers_ = 0;               // guarded by mu_
  std::string last_;              // guarded by mu_
  int last_port_ = 0;             // guarded by mu_
  std::vector<AnnouncedTV> tvs_;  // guarded by mu_
  std::jthread thread_;
};

}  // namespace tx::testing

#endif  // TX_TESTING_GOOGLETV_FAKE_MDNS_H_
