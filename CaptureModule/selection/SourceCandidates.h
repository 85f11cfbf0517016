#pragma once
// The chooser dialog's candidate list: one entry per display, on-screen window and running
// application of a snapshot, in that order, each with the title shown in the pop-up and the
// source (type and id, in the terms source resolution accepts) it stands for. Nothing is
// filtered out, sorted or merged: the pop-up's selected position names the candidate at the
// same position, so duplicate titles stay separate entries. Plain values; any thread.

#include <string>
#include <vector>

#include "CaptureModule/platform/capture/ShareableContent.h"

namespace scm::selection {

struct SourceCandidate {
  std::string title;
  std::string type;  // "display", "window" or "application"
  std::string id;    // displayID or windowID in decimal, or the bundle identifier
  bool operator==(const SourceCandidate&) const = default;
};

std::vector<SourceCandidate> sourceCandidates(const sc::ShareableContent& content);

// The titles of the candidates, in order.
std::vector<std::string> candidateTitles(const std::vector<SourceCandidate>& candidates);

}  // namespace scm::selection
