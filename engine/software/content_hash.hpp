#pragma once
// A fast 64-bit hash of bytes, to tell whether picture rows or a cursor
// image changed since they were last seen. Not for anything adversarial:
// a collision only delays an update until the next periodic frame.
#include <cstddef>
#include <cstdint>

namespace corvane {

uint64_t content_hash(const uint8_t* bytes, size_t length);

}  // namespace corvane
