/*
 * Turns webrtcbin's callbacks into state that one executor owns. Signal handlers and the offer's
 * promise reply copy what they carry and post it through post(); the posted work stores it and
 * wakes waiters through changed(). Negotiation runs in order: attach() connects the signals,
 * webrtcbin asks for an offer, the reply sets it as the local description, gathering ends,
 * waitForOffer() returns and applyAnswer() takes the far end's answer. Signal targets and posted
 * work hold the peer weakly, so neither keeps it alive.
 */
#include "programs/call/Peer.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <stdexcept>

#include "programs/call/GstHandles.h"
#include "programs/call/WebRtcRuntime.h"

namespace scm::call {
namespace {

// What a signal handler of webrtcbin holds: the peer, weakly (a late signal finds it gone).
struct SignalTarget {
  std::weak_ptr<Peer> peer;
};

}  // namespace

Peer::Peer(GstElement* rtc, asio::any_io_executor host)
    : rtc_(GST_ELEMENT(gst_object_ref(rtc))), host_(std::move(host)) {}

std::shared_ptr<Peer> Peer::attach(GstElement* rtc, asio::any_io_executor host, IceScope ice) {
  std::shared_ptr<Peer> peer(new Peer(rtc, std::move(host)));  // the constructor is private
  if (ice == IceScope::loopback) {
    std::string error;
    if (!webrtc::restrictIceToLoopback(rtc, error))
      throw std::runtime_error("ICE cannot be kept to 127.0.0.1: " + error);
  }
  GArray* transceivers = nullptr;
  g_signal_emit_by_name(rtc, "get-transceivers", &transceivers);
  for (guint i = 0; transceivers && i < transceivers->len; ++i)
    gst_util_set_object_arg(g_array_index(transceivers, GObject*, i), "direction", "sendonly");
  if (transceivers) g_array_unref(transceivers);
  // Connected here and not in the constructor: weak_from_this() is empty until a shared_ptr owns
  // the peer, and every handler would then find it gone.
  peer->connectSignals();
  return peer;
}

Peer::~Peer() {
  // Disconnecting also frees each handler's SignalTarget. It must come before our reference to the
  // element is dropped.
  for (gulong handler : handlers_) g_signal_handler_disconnect(rtc_, handler);
  for (asio::steady_timer* waiter : waiters_) waiter->cancel();
  gst_object_unref(rtc_);
}

void Peer::post(std::function<void(Peer&)> work) {
  // If the peer is destroyed while the task is queued, the work is dropped. While the work runs,
  // the locked pointer keeps the peer alive.
  asio::post(host_, [self = weak_from_this(), work = std::move(work)] {
    if (auto peer = self.lock()) work(*peer);
  });
}

void Peer::connectSignals() {
  // Each handler owns its target; GLib frees it when the handler is disconnected.
  auto target = [this] { return std::make_unique<SignalTarget>(SignalTarget{weak_from_this()}).release(); };
  auto release = [](gpointer data, GClosure*) {
    std::unique_ptr<SignalTarget>(static_cast<SignalTarget*>(data));
  };
  handlers_.push_back(g_signal_connect_data(
      rtc_, "on-negotiation-needed", G_CALLBACK(+[](GstElement*, gpointer data) {
        if (auto peer = static_cast<SignalTarget*>(data)->peer.lock())
          peer->post([](Peer& p) { p.createOffer(); });
      }),
      target(), release, GConnectFlags(0)));
  handlers_.push_back(g_signal_connect_data(
      rtc_, "on-ice-candidate",
      G_CALLBACK(+[](GstElement*, guint mLine, gchar* candidate, gpointer data) {
        // The candidate's text belongs to the emitter, so it is copied before posting; null
        // becomes an empty string.
        if (auto peer = static_cast<SignalTarget*>(data)->peer.lock())
          peer->post([c = Offer::Candidate{mLine, candidate ? candidate : ""}](Peer& p) {
            p.candidates_.push_back(c);
            p.changed();
          });
      }),
      target(), release, GConnectFlags(0)));
  handlers_.push_back(g_signal_connect_data(
      rtc_, "notify::ice-gathering-state",
      G_CALLBACK(+[](GstElement* rtc, GParamSpec*, gpointer data) {
        std::string state = webrtc::enumNick(G_OBJECT(rtc), "ice-gathering-state");
        if (auto peer = static_cast<SignalTarget*>(data)->peer.lock())
          peer->post([state](Peer& p) {
            if (state == "complete") {
              p.gathered_ = true;
              p.changed();
            }
          });
      }),
      target(), release, GConnectFlags(0)));
  handlers_.push_back(g_signal_connect_data(
      rtc_, "notify::ice-connection-state",
      G_CALLBACK(+[](GstElement* rtc, GParamSpec*, gpointer data) {
        std::string state = webrtc::enumNick(G_OBJECT(rtc), "ice-connection-state");
        if (auto peer = static_cast<SignalTarget*>(data)->peer.lock())
          peer->post([state](Peer& p) {
            if (p.iceHandler_) p.iceHandler_(state);
          });
      }),
      target(), release, GConnectFlags(0)));
  handlers_.push_back(g_signal_connect_data(
      rtc_, "notify::connection-state",
      G_CALLBACK(+[](GstElement* rtc, GParamSpec*, gpointer data) {
        std::string state = webrtc::enumNick(G_OBJECT(rtc), "connection-state");
        if (auto peer = static_cast<SignalTarget*>(data)->peer.lock())
          peer->post([state](Peer& p) {
            // A notification may come without a new value: for connecting, connected, connected
            // the handler runs twice, not three times.
            if (state == p.connectionState_) return;
            p.connectionState_ = state;
            if (p.stateHandler_) p.stateHandler_(state);
          });
      }),
      target(), release, GConnectFlags(0)));
}

void Peer::createOffer() {
  if (offerSdp_) return;  // one offer per call: webrtcbin asks again when caps settle
  // The promise owns its target and frees it with itself.
  auto* target = std::make_unique<SignalTarget>(SignalTarget{weak_from_this()}).release();
  GstPromise* promise = gst_promise_new_with_change_func(
      [](GstPromise* reply, gpointer data) {
        auto weak = static_cast<SignalTarget*>(data)->peer;
        // The reply belongs to the promise, so the SDP text is copied out of it before the final
        // unref.
        const GstStructure* answer = gst_promise_get_reply(reply);
        std::optional<std::string> sdp = webrtc::descriptionText(answer, "offer");
        // Set it locally right here, on webrtcbin's thread, before anything else can happen.
        if (sdp)
          if (auto peer = weak.lock())
            g_signal_emit_by_name(peer->rtc_, "set-local-description",
                                  g_value_get_boxed(gst_structure_get_value(answer, "offer")),
                                  nullptr);
        if (auto peer = weak.lock())
          peer->post([sdp](Peer& p) {
            if (!sdp) return p.fail("webrtcbin made no offer");
            p.offerSdp_ = *sdp;
            p.changed();
          });
        gst_promise_unref(reply);  // the reference made with it, handed to webrtcbin's call
      },
      target, [](gpointer data) { std::unique_ptr<SignalTarget>(static_cast<SignalTarget*>(data)); });
  g_signal_emit_by_name(rtc_, "create-offer", nullptr, promise);
}

void Peer::changed() {
  // cancel() ends a wait with an error and resumes the coroutine later, not inside this call, so
  // the list does not change during the loop.
  for (asio::steady_timer* waiter : waiters_) waiter->cancel();
}

// Wakes no waiter: when no offer was made, a pending waitForOffer() runs to its bound and returns
// nothing.
void Peer::fail(const std::string& what) {
  if (failureHandler_) failureHandler_(what);
}

asio::awaitable<std::optional<Offer>> Peer::waitForOffer(std::chrono::milliseconds bound) {
  // Keeps the peer alive across the wait, since the timer's entry sits in its waiters_.
  auto self = shared_from_this();
  const auto deadline = std::chrono::steady_clock::now() + bound;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto entry = waiters_.insert(waiters_.end(), &timer);
  // Any change wakes the waiter, so both conditions are checked again and the timer is set to the
  // same deadline. With a bound of 5000 ms and a candidate after 40 ms, the next wait lasts at
  // most 4960 ms.
  while (!(offerSdp_ && gathered_) && std::chrono::steady_clock::now() < deadline) {
    timer.expires_at(deadline);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  waiters_.erase(entry);
  if (!(offerSdp_ && gathered_)) co_return std::nullopt;
  co_return Offer{*offerSdp_, candidates_};
}

std::string Peer::applyAnswer(const std::string& sdp) {
  if (!offerSdp_) return "there is no offer to answer yet";
  if (answered_) return "the offer was answered already";
  gpointer answer = webrtc::newDescription("answer", sdp);
  if (!answer) return "the answer is no SDP session description";
  g_signal_emit_by_name(rtc_, "set-remote-description", answer, nullptr);
  webrtc::freeDescription(answer);
  // Set only once the text was parsed, so a rejected answer can be followed by another. The signal
  // gets no promise, so an empty return means the answer was handed to webrtcbin, not that a
  // connection exists.
  answered_ = true;
  return {};
}

}  // namespace scm::call
