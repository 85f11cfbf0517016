/*
 * Flattens a snapshot into one list of candidates and derives the list of titles from it. Both
 * lists have the same length and order, so an index into the titles is also an index into the
 * candidates.
 */
#include "CaptureModule/selection/SourceCandidates.h"

namespace scm::selection {

std::vector<SourceCandidate> sourceCandidates(const sc::ShareableContent& content) {
  std::vector<SourceCandidate> candidates;
  candidates.reserve(content.displays.size() + content.windows.size() +
                     content.applications.size());
  // Numbers the displays from 1 for the title only; a first display with displayID 7 becomes
  // "Screen 1" with the id "7".
  std::size_t position = 0;
  for (const auto& display : content.displays) {
    ++position;
    candidates.push_back({"Screen " + std::to_string(position), "display",
                          std::to_string(display->displayID)});
  }
  for (const auto& window : content.windows) {
    // Only an absent title is replaced; an empty one is shown as it is.
    std::string title = window->title.value_or("Untitled");
    // A window without an owner keeps its entry; lacking a title as well, it reads "Untitled -
    // Unknown".
    std::string owner =
        window->owningApplication ? window->owningApplication->applicationName : "Unknown";
    candidates.push_back({title + " - " + owner, "window", std::to_string(window->windowID)});
  }
  for (const auto& application : content.applications) {
    candidates.push_back(
        {application->applicationName, "application", application->bundleIdentifier});
  }
  return candidates;
}

std::vector<std::string> candidateTitles(const std::vector<SourceCandidate>& candidates) {
  std::vector<std::string> titles;
  titles.reserve(candidates.size());
  for (const auto& candidate : candidates) titles.push_back(candidate.title);
  return titles;
}

}  // namespace scm::selection
