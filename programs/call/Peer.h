#pragma once
// The sending side of one WebRTC session: webrtcbin's offer, its local candidates, the far
// end's answer and the connection's state. Non-trickle: the offer is handed out once webrtcbin
// has made it, set it as its local description and gathered every candidate (on loopback that
// costs libnice's 200 ms gathering notice, nothing else).
//
// - webrtcbin's signals and promise replies arrive on its own threads; they only copy what
//   they carry and post it to the host's executor, where every field of this class lives.
// - Made, used and destroyed on the host's executor (one thread); destroy it only after the
//   pipeline is at NULL, when webrtcbin emits nothing more.

#include <gst/gst.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "programs/call/CallOptions.h"

namespace scm::call {

struct Offer {
  std::string sdp;
  struct Candidate {
    unsigned mLineIndex = 0;
    std::string candidate;
  };
  std::vector<Candidate> candidates;
};

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  // Connects to `rtc`'s signals, makes every transceiver send-only and, with
  // IceScope::loopback, restricts ICE to 127.0.0.1. Call before the pipeline plays. Throws
  // std::runtime_error when ICE cannot be restricted.
  static std::shared_ptr<Peer> attach(GstElement* rtc, asio::any_io_executor host, IceScope ice);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Waits (up to `bound`) for the complete offer; nothing when it did not come in time. Fields
  // may change across the wait.
  asio::awaitable<std::optional<Offer>> waitForOffer(std::chrono::milliseconds bound);
  // Applies the far end's answer; an error text, empty on success.
  std::string applyAnswer(const std::string& sdp);

  // The connection's state as webrtcbin names it ("new", "connecting", "connected", "failed").
  const std::string& connectionState() const { return connectionState_; }
  // Called on the host's executor at each change of the connection's state.
  void onConnectionState(std::function<void(const std::string&)> handler) {
    stateHandler_ = std::move(handler);
  }
  // Called on the host's executor at each change of the ICE connection's state.
  void onIceState(std::function<void(const std::string&)> handler) {
    iceHandler_ = std::move(handler);
  }
  // An error the negotiation met (on the host's executor), e.g. an offer that failed.
  void onFailure(std::function<void(const std::string&)> handler) {
    failureHandler_ = std::move(handler);
  }

 private:
  Peer(GstElement* rtc, asio::any_io_executor host);
  void connectSignals();
  void post(std::function<void(Peer&)> work);
  void createOffer();
  void changed();  // wakes every waiter
  void fail(const std::string& what);

  GstElement* rtc_;  // a reference of our own
  asio::any_io_executor host_;
  std::optional<std::string> offerSdp_;
  std::vector<Offer::Candidate> candidates_;
  bool gathered_ = false;
  bool answered_ = false;
  std::string connectionState_ = "new";
  std::function<void(const std::string&)> stateHandler_, iceHandler_, failureHandler_;
  std::vector<gulong> handlers_;
  std::list<asio::steady_timer*> waiters_;  // each waiter's own timer, cancelled on a change
};

}  // namespace scm::call
