#pragma once
// The source catalogue: the capturable sources of one snapshot as source dictionaries, one
// per display and one per user-facing application (represented by its largest window), with
// system components left out and well-known applications first. Pure apart from the three
// count lines it logs; callable from any thread.
//
// Source dictionary: "type" and "id" are always strings, so an entry can be handed back to
// source resolution. A display entry holds type "display", id, name ("Экран " + position),
// width, height, isDisplay; an application entry holds type "window", id (its largest
// window), name, appName, bundleId, title, width, height, isApplication, isPopular. Integers
// are std::int64_t, flags bool.

#include <string_view>
#include <vector>

#include "CaptureModule/platform/capture/ShareableContent.h"
#include "CaptureModule/platform/runtime/Value.h"

namespace scm::sources {

// Builds, sorts and counts (in the log) the catalogue of `content`.
std::vector<rt::Dictionary> buildCatalogue(const sc::ShareableContent& content);

// Whether windows of this bundle identifier are never listed (it contains a system
// component's identifier, ignoring case).
bool isSystemBundle(std::string_view bundleIdentifier);
// Whether an application name contains a well-known application's name (case-sensitive).
bool isPopularName(std::string_view name);

}  // namespace scm::sources
