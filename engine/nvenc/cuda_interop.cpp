/*
 * Connects a GL texture to FFmpeg's CUDA encoder frames. load_cuda fills the libcuda function
 * table, and CudaInterop::set_up takes ownership of it and runs the setup in order: cuInit, the
 * CUDA device behind the current GL context, FFmpeg's CUDA device on that ordinal, an RGB0 frame
 * pool of the texture's size, and a read-only registration of the texture. copy_into then pushes
 * the device's context and copies the mapped texture into a pool frame. It maps, copies and unmaps
 * on every call. Each CUDA call is bracketed by a push and pop of the same context, so none stays
 * current.
 */
#include "engine/nvenc/cuda_interop.hpp"

// The CUDA driver API's declarations and loader come from nv-codec-headers
// (Debian's libffmpeg-nvenc-dev); FFmpeg's CUDA header then takes its
// CUcontext from there instead of a CUDA toolkit.
#include <ffnvcodec/dynlink_loader.h>

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_cuda.h>
}

#include <string>

#include "engine/engine_log.hpp"

namespace corvane {
namespace {

// cuGLGetDevices is asked for at most this many devices.
constexpr unsigned max_gl_devices = 4;

void log_nvenc(std::string_view message) {
  engine_log(engine_normal, EngineTag::kms_nvenc, message);
}

// CUDA's handle types are opaque pointers, so the header can keep them as void* without including
// CUDA's declarations.
CUcontext as_context(void* context) { return static_cast<CUcontext>(context); }
CUgraphicsResource as_resource(void* resource) { return static_cast<CUgraphicsResource>(resource); }

}  // namespace

int load_libcuda(CudaFunctions** functions) { return cuda_load_functions(functions, nullptr); }

void log_cuda_failure(const CudaFunctions& cuda, std::string_view call, int result) {
  const char* name = nullptr;
  // The table entry may be absent, in which case the numeric fallback is used, for example "cuInit
  // failed: CUresult 100".
  if (cuda.cuGetErrorName) cuda.cuGetErrorName(static_cast<CUresult>(result), &name);
  log_nvenc(std::string(call) +
            " failed: " + (name ? std::string(name) : "CUresult " + std::to_string(result)));
}

void CudaFunctionsFree::operator()(CudaFunctions* functions) const {
  // The loader's free function takes the address of the pointer and clears it; the unique_ptr only
  // calls this for a non-null table.
  cuda_free_functions(&functions);
}

std::expected<CudaFunctionsPtr, int> load_cuda(const CudaLoader& loader) {
  CudaFunctions* functions = nullptr;
  int loaded = loader(&functions);
  // Taken into ownership before the check, so a table the loader filled partly is still freed when
  // loading reports failure.
  CudaFunctionsPtr owned(functions);
  if (loaded != 0 || !owned) {
    log_nvenc("libcuda.so.1 is not loadable; the NVIDIA driver is missing");
    return std::unexpected(6);
  }
  return owned;
}

std::expected<std::unique_ptr<CudaInterop>, int> CudaInterop::set_up(CudaFunctionsPtr cuda,
                                                                     GLuint texture, uint32_t width,
                                                                     uint32_t height) {
  // The constructor is private, so an instance exists only through here. On any failure below, the
  // unique_ptr's destructor frees whatever was created so far, and resource_ stays null.
  std::unique_ptr<CudaInterop> interop(new CudaInterop);
  interop->cuda_ = std::move(cuda);
  int result = interop->set_up_device(texture, width, height);
  if (result != 0) return std::unexpected(result);
  return interop;
}

int CudaInterop::set_up_device(GLuint texture, uint32_t width, uint32_t height) {
  CUresult status = cuda_->cuInit(0);
  if (status != CUDA_SUCCESS) {
    log_cuda_failure(*cuda_, "cuInit", status);
    return 6;
  }
  int ordinal = 0;
  // cuInit must come first: the GL device query below fails on an uninitialised driver.
  if (int result = find_gl_device(ordinal); result != 0) return result;
  // FFmpeg's CUDA device takes the device ordinal as a decimal string, so the first device found,
  // for example 0, opens as "0".
  std::string device_name = std::to_string(ordinal);
  int error =
      av_hwdevice_ctx_create(&device_, AV_HWDEVICE_TYPE_CUDA, device_name.c_str(), nullptr, 0);
  if (error < 0) {
    log_ffmpeg_error("CUDA device open", error);
    return 6;
  }
  auto* device = reinterpret_cast<AVHWDeviceContext*>(device_->data);
  // The context FFmpeg created for the device is the one every later push uses, so registration
  // and copies run on the encoder's own context.
  context_ = static_cast<AVCUDADeviceContext*>(device->hwctx)->cuda_ctx;
  if (int result = create_frames(width, height); result != 0) return result;
  return register_texture(texture);
}

int CudaInterop::find_gl_device(int& ordinal) {
  unsigned count = 0;
  // Zero-filled, so slots beyond count hold 0. Only the first entry is ever read, and only after
  // count is checked.
  CUdevice devices[max_gl_devices] = {};
  CUresult status = cuda_->cuGLGetDevices(&count, devices, max_gl_devices, CU_GL_DEVICE_LIST_ALL);
  if (status != CUDA_SUCCESS) {
    log_cuda_failure(*cuda_, "cuGLGetDevices", status);
    return 6;
  }
  if (count == 0) {
    log_nvenc("no CUDA device behind the capture GPU's GL context");
    return 6;
  }
  ordinal = devices[0];
  return 0;
}

int CudaInterop::create_frames(uint32_t width, uint32_t height) {
  // frames_ keeps the allocated buffer even if init fails, and the destructor unrefs it.
  frames_ = av_hwframe_ctx_alloc(device_);
  if (!frames_) return 7;
  auto* frames = reinterpret_cast<AVHWFramesContext*>(frames_->data);
  frames->format = AV_PIX_FMT_CUDA;
  // RGB0 stores 4 bytes per pixel, which matches the row width copy_mapped computes from width_.
  frames->sw_format = AV_PIX_FMT_RGB0;
  frames->width = static_cast<int>(width);
  frames->height = static_cast<int>(height);
  int error = av_hwframe_ctx_init(frames_);
  if (error < 0) {
    log_ffmpeg_error("CUDA frames init", error);
    return 7;
  }
  // Recorded only once the pool is initialised: these bound every copy, and the pool frames have
  // exactly this size.
  width_ = width;
  height_ = height;
  return 0;
}

int CudaInterop::register_texture(GLuint texture) {
  CUresult status = cuda_->cuCtxPushCurrent(as_context(context_));
  if (status != CUDA_SUCCESS) {
    log_cuda_failure(*cuda_, "cuCtxPushCurrent", status);
    return 7;
  }
  CUgraphicsResource resource = nullptr;
  status = cuda_->cuGraphicsGLRegisterImage(&resource, texture, GL_TEXTURE_2D,
                                            CU_GRAPHICS_REGISTER_FLAGS_READ_ONLY);
  // Popped whatever the registration returned, so the push above stays balanced on both paths.
  CUcontext popped = nullptr;
  cuda_->cuCtxPopCurrent(&popped);
  if (status != CUDA_SUCCESS) {
    log_cuda_failure(*cuda_, "cuGraphicsGLRegisterImage", status);
    return 7;
  }
  resource_ = resource;
  return 0;
}

int CudaInterop::copy_into(const AVFrame& frame) {
  CUresult status = cuda_->cuCtxPushCurrent(as_context(context_));
  if (status != CUDA_SUCCESS) {
    log_nvenc("CUDA context push failed");
    return -4;
  }
  // The pop follows on every path after a successful push; when the push fails, nothing is popped.
  int result = copy_mapped(frame);
  CUcontext popped = nullptr;
  cuda_->cuCtxPopCurrent(&popped);
  return result;
}

int CudaInterop::copy_mapped(const AVFrame& frame) {
  CUgraphicsResource resource = as_resource(resource_);
  CUresult status = cuda_->cuGraphicsMapResources(1, &resource, nullptr);
  if (status != CUDA_SUCCESS) {
    log_cuda_failure(*cuda_, "cuGraphicsMapResources", status);
    return -4;
  }
  // Unmapped on every path: a texture left mapped would refuse GL's next
  // draw into it.
  int result = 0;
  CUarray array = nullptr;
  // Array index 0 and mip level 0: the texture's base image.
  status = cuda_->cuGraphicsSubResourceGetMappedArray(&array, resource, 0, 0);
  if (status != CUDA_SUCCESS) {
    log_cuda_failure(*cuda_, "cuGraphicsSubResourceGetMappedArray", status);
    result = -4;
  } else {
    CUDA_MEMCPY2D copy{};
    copy.srcMemoryType = CU_MEMORYTYPE_ARRAY;
    copy.srcArray = array;
    copy.dstMemoryType = CU_MEMORYTYPE_DEVICE;
    copy.dstDevice = reinterpret_cast<CUdeviceptr>(frame.data[0]);
    copy.dstPitch = static_cast<size_t>(frame.linesize[0]);
    // Each row copies width times 4 bytes, for example 1920 x 4 = 7680, while dstPitch takes the
    // pool frame's linesize, which may be larger, so padding at row ends is skipped.
    copy.WidthInBytes = size_t{width_} * 4;
    copy.Height = height_;
    status = cuda_->cuMemcpy2D(&copy);
    if (status != CUDA_SUCCESS) {
      log_cuda_failure(*cuda_, "cuMemcpy2D", status);
      result = -4;
    }
  }
  status = cuda_->cuGraphicsUnmapResources(1, &resource, nullptr);
  // Unmapping is still tried after a failed copy, but its error is logged only when nothing
  // earlier failed, so the first failure's line is the one reported.
  if (status != CUDA_SUCCESS && result == 0) {
    log_cuda_failure(*cuda_, "cuGraphicsUnmapResources", status);
    result = -4;
  }
  return result;
}

void CudaInterop::unregister() {
  // Cleared below, so repeated calls and the destructor's call do nothing after the first.
  if (!resource_) return;
  CUresult status = cuda_->cuCtxPushCurrent(as_context(context_));
  cuda_->cuGraphicsUnregisterResource(as_resource(resource_));
  resource_ = nullptr;
  CUcontext popped = nullptr;
  // The unregister is attempted even when the push failed, but the pop happens only after a
  // successful push, so the context stack is not popped below its earlier depth.
  if (status == CUDA_SUCCESS) cuda_->cuCtxPopCurrent(&popped);
}

CudaInterop::~CudaInterop() {
  unregister();
  // The pool is dropped before the device it was allocated from; cuda_, destroyed after this body,
  // closes libcuda.so.1 last.
  av_buffer_unref(&frames_);
  av_buffer_unref(&device_);
}

}  // namespace corvane
