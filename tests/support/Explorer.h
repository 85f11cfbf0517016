#pragma once
// ChoiceTree: runs a scenario once per path through its choice points, depth first, so that
// every order of the scenario's events is taken exactly once. A run asks choose(n) at each
// point where n things could happen next; the tree replays the recorded prefix and takes the
// first option at every new point. After a run, next() moves to the deepest point with an
// option left. A scenario must be deterministic given its choices (each option, taken, must
// lead to the same next choice point), which the caller reaches by letting the system settle
// before each choice.
//
// Equivalent orders are pruned by state: a run that reaches a state (the caller's description
// of everything that decides what can happen from there) already reached by an earlier run
// follows the first option from there on without branching, since the earlier run's subtree
// holds every order that can follow it. Not thread-safe: used by the test thread only.

#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace scm::test {

class ChoiceTree {
 public:
  // The option to take among `count` (at least 1) at the next choice point of this run.
  std::size_t choose(std::size_t count) {
    if (depth_ < path_.size()) {
      Point& point = path_[depth_++];
      // A replay that meets another number of options than its first pass went another way:
      // the scenario did not settle where it should have.
      if (point.count != count) {
        ++divergences_;
        point.count = count;
        if (point.chosen >= count) point.chosen = count - 1;
      }
      return point.chosen;
    }
    path_.push_back(Point{0, pruned_ ? 1 : count});
    ++depth_;
    return 0;
  }
  // Records the state reached at this point of the run; returns false (and stops this run's
  // branching) when an earlier run reached it already.
  bool reach(const std::string& state) {
    if (pruned_) return false;
    // Replayed points were recorded when their run first passed them.
    if (depth_ < path_.size()) return true;
    if (!seen_.insert(state).second) {
      pruned_ = true;
      ++prunedRuns_;
      return false;
    }
    return true;
  }
  // Prepares the next run; false when every path has been run.
  bool next() {
    ++runs_;
    depth_ = 0;
    pruned_ = false;
    while (!path_.empty() && path_.back().chosen + 1 >= path_.back().count) path_.pop_back();
    if (path_.empty()) return false;
    ++path_.back().chosen;
    return true;
  }
  // The choices of the current run so far, for failure messages.
  std::string trail() const {
    std::string out;
    for (std::size_t i = 0; i < depth_ && i < path_.size(); ++i)
      out += (i ? "," : "") + std::to_string(path_[i].chosen);
    return out;
  }
  std::size_t runs() const { return runs_; }
  std::size_t prunedRuns() const { return prunedRuns_; }
  std::size_t divergences() const { return divergences_; }

 private:
  struct Point {
    std::size_t chosen;
    std::size_t count;
  };
  std::vector<Point> path_;
  std::size_t depth_ = 0;
  bool pruned_ = false;
  std::set<std::string> seen_;
  std::size_t runs_ = 0;
  std::size_t prunedRuns_ = 0;
  std::size_t divergences_ = 0;
};

}  // namespace scm::test
