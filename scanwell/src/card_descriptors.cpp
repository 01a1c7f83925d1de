#include "card_descriptors.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <xf86drm.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>

namespace scanwell {

namespace {

// What a path names: the same node, and through it the same device.
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  dev_t special = 0;
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity_of(const std::string& path) {
  struct stat status{};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return Identity{status.st_dev, status.st_ino, status.st_rdev};
}

struct KeptCard {
  std::string path;
  Identity identity;
  CardDescriptor descriptor;
};

// A DRM device that went away fails every ioctl with ENODEV.
bool unplugged(int descriptor) {
  std::uint64_t value = 0;
  return drmGetCap(descriptor, DRM_CAP_DUMB_BUFFER, &value) != 0 && errno == ENODEV;
}

bool still_valid(const KeptCard& card) {
  auto now = identity_of(card.path);
  return now && *now == card.identity && !unplugged(card.descriptor->get());
}

class KeptCards {
 public:
  // Lets go of every card that is gone: a DRM device lives, and keeps its
  // minor number, until its last descriptor is closed, so a card that comes
  // back would otherwise get another name.
  void drop_gone() {
    std::lock_guard lock(mutex_);
    std::erase_if(cards_, [](const KeptCard& card) { return !still_valid(card); });
  }

  CardDescriptor find(const Identity& identity) {
    std::lock_guard lock(mutex_);
    auto found = std::find_if(cards_.begin(), cards_.end(),
                              [&](const KeptCard& card) { return card.identity == identity; });
    return found == cards_.end() ? nullptr : found->descriptor;
  }

  // Keeps `card` unless another thread kept the same card meanwhile; the
  // descriptor that is kept.
  CardDescriptor keep(KeptCard card) {
    std::lock_guard lock(mutex_);
    auto found = std::find_if(cards_.begin(), cards_.end(),
                              [&](const KeptCard& kept) { return kept.identity == card.identity; });
    if (found != cards_.end()) return found->descriptor;
    cards_.push_back(std::move(card));
    return cards_.back().descriptor;
  }

 private:
  std::mutex mutex_;
  std::vector<KeptCard> cards_;
};

KeptCards& kept_cards() {
  static KeptCards cards;
  return cards;
}

}  // namespace

Outcome<CardDescriptor> card_descriptor(const std::string& path) {
  kept_cards().drop_gone();
  auto identity = identity_of(path);
  if (!identity) return fail_errno("cannot open " + path);
  if (CardDescriptor kept = kept_cards().find(*identity)) return kept;

  ScopedFd descriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!descriptor) return fail_errno("cannot open " + path);
  // The first opener of a card becomes DRM master; the desktop's compositor
  // needs that role, so give it back at once.
  drmDropMaster(descriptor.get());
  // Atomic properties tell a sleeping display from a lit one.
  drmSetClientCap(descriptor.get(), DRM_CLIENT_CAP_ATOMIC, 1);
  // Named by what was opened: the path may have changed since the stat.
  struct stat opened{};
  if (::fstat(descriptor.get(), &opened) != 0) return fail_errno("cannot open " + path);
  Identity identity_opened{opened.st_dev, opened.st_ino, opened.st_rdev};
  return kept_cards().keep({path, identity_opened, std::make_shared<const ScopedFd>(std::move(descriptor))});
}

}  // namespace scanwell
