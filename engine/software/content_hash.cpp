#include "engine/software/content_hash.hpp"

#include <cstring>

namespace corvane {
namespace {

constexpr uint64_t multiplier = 0x9e3779b97f4a7c15ull;

uint64_t mix(uint64_t lane, uint64_t word) {
  lane ^= word;
  lane *= multiplier;
  return lane ^ (lane >> 29);
}

uint64_t load(const uint8_t* bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

}  // namespace

// Four independent lanes keep the multiplier busy instead of waiting on
// one chain; at picture sizes this runs at memory speed.
uint64_t content_hash(const uint8_t* bytes, size_t length) {
  uint64_t lanes[4] = {1, 2, 3, 4};
  size_t at = 0;
  for (; at + 32 <= length; at += 32) {
    for (size_t lane = 0; lane < 4; ++lane) {
      lanes[lane] = mix(lanes[lane], load(bytes + at + lane * 8));
    }
  }
  for (; at + 8 <= length; at += 8) lanes[0] = mix(lanes[0], load(bytes + at));
  uint64_t tail = 0;
  std::memcpy(&tail, bytes + at, length - at);
  uint64_t hash = mix(lanes[0] ^ length, tail);
  for (size_t lane = 1; lane < 4; ++lane) hash = mix(hash, lanes[lane]);
  return hash;
}

}  // namespace corvane
