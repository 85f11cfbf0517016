#pragma once
// Threads that the platform starts never take SIGPIPE. A write to a display or sound server
// that has just gone away must fail with EPIPE where it was made (and become that server's
// lost-connection error), not end the host's whole process, which is the signal's default
// action. A thread inherits the signal mask of the thread that creates it, so the mask is set
// at the start of each platform thread, or around the creation of a thread pool. A SIGPIPE
// raised in such a thread stays pending there, unseen.

#include <pthread.h>
#include <signal.h>

namespace scm::tasks {

// Blocks SIGPIPE in the calling thread for the rest of its life.
inline void blockSigpipeInThisThread() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

// Blocks SIGPIPE in the calling thread while it lives (threads started meanwhile keep it
// blocked), then restores the thread's mask.
class SigpipeBlockedScope {
 public:
  SigpipeBlockedScope() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &previous_);
  }
  ~SigpipeBlockedScope() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  SigpipeBlockedScope(const SigpipeBlockedScope&) = delete;
  SigpipeBlockedScope& operator=(const SigpipeBlockedScope&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace scm::tasks
