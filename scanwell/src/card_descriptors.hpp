#pragma once
#include <memory>
#include <string>

#include "failure.hpp"
#include "scoped_fd.hpp"

namespace scanwell {

using CardDescriptor = std::shared_ptr<const ScopedFd>;

// The process's one read-only descriptor of a DRM card, opened at the first
// use and kept for every later context and listing. Each open of a card's
// primary node can make the opener DRM master for an instant, and a
// compositor that comes back from a VT switch in that instant cannot take
// its display; so a card is opened once, and its master role given back at
// once.
//
// Before each use the kept descriptors are checked with a stat and one
// ioctl, without opening anything: a card that was unplugged (its
// descriptor answers ENODEV) or whose node now names another device is
// dropped, and opened afresh when it is asked for again.
Outcome<CardDescriptor> card_descriptor(const std::string& path);

}  // namespace scanwell
