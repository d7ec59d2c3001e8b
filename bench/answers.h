// The hub's CPU per hostile device answer: a fake Roku answering its
// device-info query, and a fake Sonos serving its description, each with
// one element of 27,000 distinct attributes (under the 256 KiB that a
// device's answer could hold before), beside the same devices answering
// with their real captures.
//
// Thread safety: one caller at a time.
#ifndef TX_BENCH_ANSWERS_H_
#define TX_BENCH_ANSWERS_H_

#include <string>
#include <vector>

namespace tx::bench {

// One figure: the hub's CPU time per answer of one kind.
struct AnswerCost {
  std::string what;
  int answers = 0;    // answers the fake gave while measured
  double cpu_ms = 0;  // the hub's CPU over them, per answer
  double bytes = 0;   // the answer's length
  std::string skip;   // why it was not measured, if so
};

// Starts `hub` with an empty data folder under `work` on 127.0.0.1:`port`
// and measures each answer `rounds` times.
std::vector<AnswerCost> MeasureAnswerCosts(const std::string& hub, const std::string& work,
                                           int port, int rounds);

}  // namespace tx::bench

#endif  // TX_BENCH_ANSWERS_H_
