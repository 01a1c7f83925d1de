#pragma once
#include <xf86drmMode.h>

#include <array>
#include <cstdint>
#include <optional>

#include "helper_protocol.hpp"

namespace scanwell {

// Every plane of a grabbed framebuffer. The helper's reply names only
// plane 0's pitch; the rest comes from the library's own descriptor, where
// GETFB2 needs no privilege (only the GEM handles are withheld).
struct FramePlanes {
  std::uint32_t count = 1;
  std::array<std::uint32_t, 4> offsets{};
  std::array<std::uint32_t, 4> pitches{};
  std::uint64_t modifier = drm_format_mod_invalid;
};

// The planes of `framebuffer` when it is the one the helper described in
// `reply`; none when it differs (the id was freed and given to another
// framebuffer between the reply and the query).
std::optional<FramePlanes> planes_of(const drmModeFB2& framebuffer, const FrameReply& reply);

// What describing the reply's framebuffer on `device` found.
struct PlaneQuery {
  enum Result { described, replaced, not_queryable } result;
  FramePlanes planes;
};

// Queries the reply's framebuffer on `device`. `replaced` when it is gone
// or is another one now; `not_queryable` when the device answers no
// framebuffer queries at all, and `planes` then holds plane 0 from the reply.
PlaneQuery query_planes(int device, const FrameReply& reply);

}  // namespace scanwell
