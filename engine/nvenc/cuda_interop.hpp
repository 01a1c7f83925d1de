#pragma once
// The bridge from the pipeline's GL texture to the encoder's CUDA frames:
// libcuda.so.1 loaded at run time through nv-codec-headers' loader (so
// nothing NVIDIA is needed to build or start corvane), FFmpeg's CUDA
// device and frame pool, and the texture registered with CUDA once and
// copied GPU to GPU into a pool frame every frame.
extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
}

#include <GLES2/gl2.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>

struct CudaFunctions;

namespace corvane {

// Fills a function table the way nv-codec-headers' cuda_load_functions
// does: 0, or negative after the loader's own "Cannot load" line. Tests
// hand in tables of their own.
using CudaLoader = std::function<int(CudaFunctions** functions)>;
int load_libcuda(CudaFunctions** functions);

// Under KMSNVENC: call + " failed: " + CUDA's name for result, or
// "CUresult " + the number when CUDA has none.
void log_cuda_failure(const CudaFunctions& cuda, std::string_view call, int result);

// The loaded function table; freeing it closes libcuda.so.1.
struct CudaFunctionsFree {
  void operator()(CudaFunctions* functions) const;
};
using CudaFunctionsPtr = std::unique_ptr<CudaFunctions, CudaFunctionsFree>;

// libcuda.so.1 through loader, or 6 after "libcuda.so.1 is not loadable;
// the NVIDIA driver is missing". Needs no GL context, so it can come
// before anything that touches the GPU.
std::expected<CudaFunctionsPtr, int> load_cuda(const CudaLoader& loader = load_libcuda);

class CudaInterop {
 public:
  // Sets the loaded CUDA up for the width x height RGBA texture of the GL
  // context that is current. The open result on failure: 6 when CUDA's
  // device behind the GL context or FFmpeg's CUDA device is missing, 7
  // when the frame pool or the registration fails; each after its line.
  static std::expected<std::unique_ptr<CudaInterop>, int> set_up(CudaFunctionsPtr cuda,
                                                                 GLuint texture, uint32_t width,
                                                                 uint32_t height);

  CudaInterop(const CudaInterop&) = delete;
  CudaInterop& operator=(const CudaInterop&) = delete;
  // Unregisters the texture if that has not happened (the GL context must
  // be current), drops the frame pool and the device, then closes
  // libcuda.so.1.
  ~CudaInterop();

  AVBufferRef* frames() const { return frames_; }

  // The texture copied into frame, a frame of the pool: 0, or -4 after the
  // failing call's line; no CUDA context stays current either way.
  int copy_into(const AVFrame& frame);

  bool registered() const { return resource_ != nullptr; }
  // Pushes the CUDA context, unregisters the texture and pops the context.
  // The GL context must be current.
  void unregister();

 private:
  CudaInterop() = default;
  int set_up_device(GLuint texture, uint32_t width, uint32_t height);
  int find_gl_device(int& ordinal);
  int create_frames(uint32_t width, uint32_t height);
  int register_texture(GLuint texture);
  int copy_mapped(const AVFrame& frame);

  CudaFunctionsPtr cuda_;  // first member: closed last
  AVBufferRef* device_ = nullptr;
  AVBufferRef* frames_ = nullptr;
  void* context_ = nullptr;   // the device's CUcontext
  void* resource_ = nullptr;  // the registered texture's CUgraphicsResource
  uint32_t width_ = 0;
  uint32_t height_ = 0;
};

}  // namespace corvane
