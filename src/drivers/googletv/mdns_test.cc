// The mDNS browse's query bytes, and its answers read record by record,
// including the ways a datagram can be damaged or loop.
#include "drivers/googletv/mdns.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace tx::googletv {
namespace {

// A byte string from pieces: text as is, and numbers as single bytes.
class B {
 public:
  B& s(std::string_view t) {
    out_ += t;
    return *this;
  }
  B& n(std::initializer_list<int> bytes) {
    for (int b : bytes) out_.push_back(static_cast<char>(b));
    return *this;
  }
  // A name as length-prefixed labels and a zero byte.
  B& name(std::string_view dotted) {
    for (const std::string& l : Split(dotted, ".")) {
      out_.push_back(static_cast<char>(l.size()));
      out_ += l;
    }
    out_.push_back('\0');
    return *this;
  }
  // The 10 fixed bytes of a record (class IN, TTL 120) with its data length.
  B& fixed(int type, size_t len) {
    return n(
        {0, type, 0, 1, 0, 0, 0, 120, static_cast<int>(len >> 8), static_cast<int>(len & 0xff)});
  }
  // A header with no questions and `records` answers.
  static B Header(int records, int questions = 0) {
    B b;
    b.n({0, 0, 0x84, 0, 0, questions, 0, records, 0, 0, 0, 0});
    return b;
  }
  std::string str() const { return out_; }

 private:
  std::string out_;
};

TEST(MdnsTest, Query) {
  std::string q = MdnsQuery(kRemoteService);
  EXPECT_EQ(q.size(), 46u);
  std::string want = B().n({0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0})
                         .name("_androidtvremote2._tcp.local")
                         .n({0x00, 0x0C, 0x80, 0x01})
                         .str();
  EXPECT_EQ(HexEncode(q), HexEncode(want));
}

TEST(MdnsTest, ParseDNS) {
  const std::string svc = "_androidtvremote2._tcp.local";
  // The service name at offset 12, pointed to by later names.
  std::string ptr_only =
      B::Header(1).name(svc).fixed(12, 17).n({14}).s("Living Room TV").n({0xC0, 12}).str();
  std::string full = B::Header(3)
                         .name(svc)
                         .fixed(12, 6)
                         .n({3})
                         .s("Den")
                         .n({0xC0, 12})
                         .n({3})
                         .s("Den")
                         .n({0xC0, 12})  // SRV owner: Den.<service>
                         .fixed(33, 6 + 10)
                         .n({0, 0, 0, 0, 0x19, 0x42})
                         .name("tv.local")
                         .name("tv.local")
                         .fixed(1, 4)
                         .n({127, 0, 0, 4})
                         .str();
  std::string with_question = B::Header(1, 1)
                                  .name(svc)
                                  .n({0, 12, 0x80, 1})
                                  .name("a.local")
                                  .fixed(1, 4)
                                  .n({10, 0, 0, 1})
                                  .str();
  // The second record's data runs past the end.
  std::string cut = B::Header(2)
                        .name("a.local")
                        .fixed(1, 4)
                        .n({10, 0, 0, 1})
                        .name("b.local")
                        .fixed(1, 4)
                        .n({10, 0})
                        .str();
  // A name that points at itself.
  std::string loop = B::Header(1).n({0xC0, 12}).fixed(1, 4).n({10, 0, 0, 1}).str();
  std::string odd_a = B::Header(2)
                          .name("a.local")
                          .fixed(1, 3)
                          .n({1, 2, 3})
                          .name("t.local")
                          .fixed(16, 2)
                          .n({1, 'x'})
                          .str();
  std::string bad_question = B::Header(1, 1).n({0xC0}).str();

  struct Case {
    const char* what;
    std::string msg;
    std::vector<RR> want;
  };
  const Case cases[] = {
      {"PTR only", ptr_only, {{svc, "Living Room TV." + svc, kTypePTR}}},
      {"PTR, SRV and A with pointers",
       full,
       {{svc, "Den." + svc, kTypePTR},
        {"Den." + svc, "tv.local", kTypeSRV},
        {"tv.local", "127.0.0.4", kTypeA}}},
      {"questions skipped", with_question, {{"a.local", "10.0.0.1", kTypeA}}},
      {"cut-off record ends the list", cut, {{"a.local", "10.0.0.1", kTypeA}}},
      {"self-pointer", loop, {}},
      {"A of 3 bytes, other type", odd_a, {{"a.local", "", kTypeA}, {"t.local", "", 16}}},
      {"unreadable question", bad_question, {}},
      {"short header", std::string(11, '\0'), {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseDNS(c.msg), c.want) << c.what;
  }
}

TEST(MdnsTest, UnescapeLabel) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"Living\\ Room\\ TV", "Living Room TV"},
      {"a\\b", "a\\b"},
      {"end\\", "end\\"},
      {"\\\\ x", "\\ x"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(UnescapeLabel(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tx::googletv
