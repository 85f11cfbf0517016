#pragma once
// Moves the calling thread, and every process it starts from then on, into a network
// namespace of its own holding only the loopback interface, up: for the tests and benchmarks
// that run a call or a browser, so that nothing they send can leave 127.0.0.1/::1. As root a
// plain namespace; otherwise one inside a user namespace of its own (which needs a process
// that has not started threads yet).

#include <string>

namespace scm::harness {

// An empty string on success; else why no such namespace could be made.
std::string enterPrivateNetwork();

}  // namespace scm::harness
