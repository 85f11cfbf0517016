/*
 * Asks the sound server for its default input over a connection made for this one question and
 * turned into a plain blocking call. The caller starts the connection and sleeps, while callbacks
 * on the loop thread chain from ready state to server info to source info. Whichever step ends the
 * chain fills the shared exchange and wakes the caller, which then tears the connection down.
 */
#include "CaptureModule/platform/pulse/Query.h"

#include <condition_variable>
#include <mutex>

#include "CaptureModule/platform/pulse/Loop.h"
#include "CaptureModule/platform/pulse/Recorder.h"

namespace scm::pulse {

namespace {

// Lives on askServer's stack and is reached by the callbacks through a raw pointer. The first
// result wins: a source lookup calls back once with the source and again at the list's end, and
// that second, empty answer must not replace the first.
struct Exchange {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  ServerAnswer answer;

  void finish(ServerAnswer result) {
    std::lock_guard lock(mutex);
    if (done) return;
    answer = std::move(result);
    done = true;
    changed.notify_all();
  }
};

void onSource(pa_context*, const pa_source_info* info, int eol, void* self) {
  auto& exchange = *static_cast<Exchange*>(self);
  if (info) {
    ServerAnswer answer;
    answer.defaultInput = info->name;
    answer.inputDescription = info->description ? info->description : info->name;
    answer.inputIsMicrophone = info->monitor_of_sink == PA_INVALID_INDEX;
    exchange.finish(std::move(answer));
  } else if (eol != 0) {
    exchange.finish(ServerAnswer{});  // answers, but has no default input
  }
}

void onServer(pa_context* c, const pa_server_info* info, void* self) {
  auto& exchange = *static_cast<Exchange*>(self);
  if (!info || !info->default_source_name) return exchange.finish(ServerAnswer{});
  forget(pa_context_get_source_info_by_name(c, info->default_source_name, &onSource, self));
}

void onState(pa_context* c, void* self) {
  auto& exchange = *static_cast<Exchange*>(self);
  switch (pa_context_get_state(c)) {
    case PA_CONTEXT_READY:
      forget(pa_context_get_server_info(c, &onServer, self));
      return;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED: {
      ServerAnswer failed;
      const int code = pa_context_errno(c);
      failed.error = Recorder::error(
          code, std::string("could not connect to the sound server: ") + pa_strerror(code));
      return exchange.finish(std::move(failed));
    }
    default:
      return;
  }
}

}  // namespace

ServerAnswer askServer(const Options& options) {
  Exchange exchange;
  ContextPtr context;
  std::unique_ptr<Loop> loop;
  try {
    loop = std::make_unique<Loop>();
  } catch (const std::exception& e) {
    return ServerAnswer{Recorder::error(PA_ERR_INTERNAL, e.what()), {}, {}, false};
  }
  {
    Loop::Lock lock(*loop);
    context.reset(pa_context_new(loop->api(), "CaptureModule"));
    if (!context)
      return ServerAnswer{
          Recorder::error(PA_ERR_INTERNAL, "libpulse could not make a connection"), {}, {}, false};
    pa_context_set_state_callback(context.get(), &onState, &exchange);
    const char* server = options.server.empty() ? nullptr : options.server.c_str();
    // A connect that fails at once may not report through the callback, so the state is read here
    // by hand; a repeated failure is dropped by finish().
    if (pa_context_connect(context.get(), server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      onState(context.get(), &exchange);
  }
  ServerAnswer answer;
  {
    std::unique_lock lock(exchange.mutex);
    // The loop lock is released by now, or no callback could run. The predicate also catches an
    // answer that came before the wait began.
    if (!exchange.changed.wait_for(lock, options.timeout, [&] { return exchange.done; }))
      answer.error =
          Recorder::error(PA_ERR_TIMEOUT, "the sound server did not answer within " +
                                              std::to_string(options.timeout.count()) + " ms");
    else
      answer = exchange.answer;
  }
  // Also after a timeout, a late reply must not reach the exchange once it is gone, so callbacks
  // end under the loop lock. The context is reset explicitly because, declared before the loop, it
  // would otherwise outlive it.
  Loop::Lock lock(*loop);
  pa_context_set_state_callback(context.get(), nullptr, nullptr);
  pa_context_disconnect(context.get());
  context.reset();
  return answer;
}

rt::ErrorRef probe(const Options& options) { return askServer(options).error; }

}  // namespace scm::pulse
