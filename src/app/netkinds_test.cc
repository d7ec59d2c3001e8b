// Each kind of transport error, as Linux and as Winsock report it, through
// the three places that act on it: the presence probe, the receiver's
// status and the Google TV connection's recovery.
#include <cerrno>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "core/netwatch.h"
#include "drivers/googletv/tv.h"
#include "drivers/onkyo/receiver.h"
#include "netutil/conn.h"
#include "netutil/neterr.h"

namespace tx {
namespace {

// One table drives the three classifiers, so a new transport kind needs a row here with its answer
// in each place. Each Linux errno is paired with the Winsock code named beside it, and both must
// give the same three answers.
TEST(NetKindsTest, EachKindThroughProbeReceiverAndGoogleTV) {
  using googletv::Ending;
  using netutil::NetKind;
  struct Case {
    const char* name;
    Error err;
    core::ProbeAnswer::Kind probe;
    bool receiver_refused;  // the receiver shows its refusal text
    Ending tv;
  };
  // The kind is set explicitly and the message is only what the error prints. The last row shows
  // that words in a message alone never choose a kind.
  const Error tls_alert = netutil::KindError(
      NetKind::kTLSAlert, "tls handshake with 10.0.0.9:6466: tlsv13 alert certificate required");
  // Only refused reaches the probe as kRefused and the receiver's refusal text. Google TV splits
  // hang-ups (reset, aborted, broken pipe, EOF, closed) from refusals (TLS alert, another
  // certificate). Timeouts, unreachable hosts and plain text end as kOther.
  const Case cases[] = {
      {"refused", netutil::CodeError(ECONNREFUSED), core::ProbeAnswer::kRefused, true,
       Ending::kOther},
      {"refused (Winsock)", netutil::CodeError(10061), core::ProbeAnswer::kRefused, true,
       Ending::kOther},
      {"reset", netutil::CodeError(ECONNRESET), core::ProbeAnswer::kNothing, false,
       Ending::kHangUp},
      {"reset (Winsock)", netutil::CodeError(10054), core::ProbeAnswer::kNothing, false,
       Ending::kHangUp},
      {"aborted (Winsock)", netutil::CodeError(10053), core::ProbeAnswer::kNothing, false,
       Ending::kHangUp},
      {"broken pipe", netutil::CodeError(EPIPE), core::ProbeAnswer::kNothing, false,
       Ending::kHangUp},
      {"timed out", netutil::CodeError(ETIMEDOUT), core::ProbeAnswer::kNothing, false,
       Ending::kOther},
      {"timed out (Winsock)", netutil::CodeError(10060), core::ProbeAnswer::kNothing, false,
       Ending::kOther},
      {"deadline", netutil::ErrTimeout(), core::ProbeAnswer::kNothing, false, Ending::kOther},
      {"no route", netutil::CodeError(EHOSTUNREACH), core::ProbeAnswer::kNothing, false,
       Ending::kOther},
      {"no route (Winsock)", netutil::CodeError(10065), core::ProbeAnswer::kNothing, false,
       Ending::kOther},
      {"network unreachable (Winsock)", netutil::CodeError(10051), core::ProbeAnswer::kNothing,
       false, Ending::kOther},
      {"TLS alert", tls_alert, core::ProbeAnswer::kNothing, false, Ending::kRefusal},
      {"another certificate", netutil::ErrOtherCertificate(), core::ProbeAnswer::kNothing, false,
       Ending::kRefusal},
      {"closed by the peer", Wrapf(netutil::ErrEOF(), "tls handshake with 10.0.0.9:6466"),
       core::ProbeAnswer::kNothing, false, Ending::kHangUp},
      {"closed here", netutil::ErrClosed(), core::ProbeAnswer::kNothing, false, Ending::kHangUp},
      {"a word in the text only", Error("dial tcp 10.0.0.9:80: refused, reset, alert, EOF"),
       core::ProbeAnswer::kNothing, false, Ending::kOther},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE puts the case name on every failure inside the loop, since all rows share one
    // set of checks.
    SCOPED_TRACE(c.name);
    // The error as a dial reports it.
    Error dial = Wrapf(c.err, "dial tcp 10.0.0.9:80");
    // Each classifier gets the wrapped error, so the kind must survive the context Wrapf adds in
    // front of it.
    EXPECT_EQ(core::AnswerOf(dial), c.probe);
    // The receiver's text is printed on a mismatch, so a wrong wording shows beside the expected
    // refusal flag.
    EXPECT_EQ(StartsWith(onkyo::DialFailedText(dial), "The receiver turned the connection down"),
              c.receiver_refused)
        << onkyo::DialFailedText(dial);
    EXPECT_EQ(googletv::EndingOf(dial), c.tv);
  }
}

}  // namespace
}  // namespace tx
