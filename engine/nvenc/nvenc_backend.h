#ifndef CORVANE_NVENC_BACKEND_H
#define CORVANE_NVENC_BACKEND_H
/* The capture backend for GPUs driven by NVIDIA's kernel driver. CUDA and
 * the NVIDIA encode library are loaded at run time; without them open
 * answers 6 (encoder not available). */
#include "engine/engine.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const CaptureBackend nvenc_backend;

#ifdef __cplusplus
}
#endif

#endif
