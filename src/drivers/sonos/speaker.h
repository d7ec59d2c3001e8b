// One attached Sonos speaker: its published record, its poll (volume, mute,
// transport state and the current track, one SOAP request each, and the
// description again while the model is not known), its
// volume, mute and transport commands and the re-poll after a transport
// command. No connection is kept: every call is one HTTP request.
//
// Thread safety: Command, Poll and Close may be called from any thread, and
// polls may overlap (the hub's, the re-polls'); nothing is held while a
// request runs or the sink is called, and every record change goes through
// the sink. Once Close has been called no record changes, running requests
// end, and when it returns every task of the instance has ended.
#ifndef TX_DRIVERS_SONOS_SPEAKER_H_
#define TX_DRIVERS_SONOS_SPEAKER_H_

#include <atomic>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "core/model.h"
#include "core/scaffold.h"
#include "core/sink.h"
#include "drivers/sonos/soap.h"

namespace tx::sonos {

// The record's error while the speaker does not answer.
inline constexpr char kNotAnswering[] = "Not answering. Is it on this Wi-Fi?";

struct SpeakerOptions {
  Clock* clock = &Clock::Real();
  // The driver's client; shared by every instance and by discovery.
  std::shared_ptr<const Client> client;
  Duration repoll = 600ms;  // after a transport command
};

class Speaker : public core::Instance {
 public:
  // Reads the description (waiting for it at most the client's time-out),
  // publishes the record through `sink` and starts the first poll on a
  // task of its own. Never fails.
  static std::shared_ptr<Speaker> Start(const core::DeviceConfig& config,
                                        std::unique_ptr<core::Sink> sink, SpeakerOptions options);
  ~Speaker() override;

  // core::Instance.
  void Close() override;
  Status Command(const std::string& device_id, const core::Command& cmd) override;
  // A speaker that answers while its model is unknown (it was off at
  // attach) is described again: the record takes its model, and its room
  // name when the user gave none.
  void Poll() override;

  const std::string& base() const { return base_; }

 private:
  Speaker(const core::DeviceConfig& config, std::unique_ptr<core::Sink> sink,
          SpeakerOptions options);

  Result<std::string> Call(const char* service, const char* action, const Args& args = {});
  Status SetVolume(double level);
  Status SetMute(bool muted);

  const SpeakerOptions opt_;
  const std::string base_;
  const bool named_;  // the user named the speaker

  std::atomic<bool> described_{false};  // the model is known
  core::Scaffold life_;                 // the first poll and the re-polls run on its tasks
};

}  // namespace tx::sonos

#endif  // TX_DRIVERS_SONOS_SPEAKER_H_
