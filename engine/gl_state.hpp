#pragma once
// The GL side of cursor composition: an EGL display on the GPU that scans
// out the display, a surfaceless GLES context, the one shader program, a
// framebuffer object to draw into and the cursor texture. Both GPU
// pipelines hold one for their whole life and use it on their own thread.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>

#include <expected>
#include <functional>
#include <memory>
#include <span>

#include "engine/cursor_upload_cache.hpp"

namespace corvane {

struct EglEntryPoints {
  PFNEGLQUERYDEVICESEXTPROC query_devices = nullptr;
  PFNEGLQUERYDEVICESTRINGEXTPROC query_device_string = nullptr;
  PFNEGLGETPLATFORMDISPLAYEXTPROC get_platform_display = nullptr;
  PFNEGLCREATEIMAGEKHRPROC create_image = nullptr;
  PFNEGLDESTROYIMAGEKHRPROC destroy_image = nullptr;
  PFNGLEGLIMAGETARGETTEXTURE2DOESPROC image_target_texture = nullptr;
};

// Picks the EGL device to work on among all that EGL lists, or names the
// set-up step that failed.
using EglDeviceChoice = std::function<std::expected<EGLDeviceEXT, const char*>(
    std::span<const EGLDeviceEXT> devices, const EglEntryPoints& egl)>;

// The device whose DRM render node is render_node (same st_rdev).
EglDeviceChoice render_node_device(const char* render_node);

struct EglDisplayPick {
  EGLDisplay display = EGL_NO_DISPLAY;
  // What a GLES 2 config must offer besides the context, which never draws
  // to a surface: pbuffers on a device display; a GBM display has none.
  EGLint es2_surface_type = EGL_PBUFFER_BIT;
};

// Makes the EGL display to work on, or names the set-up step that failed.
using EglDisplayChoice =
    std::function<std::expected<EglDisplayPick, const char*>(const EglEntryPoints& egl)>;

// The display of the device that choose picks among all that EGL lists.
EglDisplayChoice device_display(EglDeviceChoice choose);

class GlState {
 public:
  GlState(const GlState&) = delete;
  GlState& operator=(const GlState&) = delete;
  // Deletes the GL objects with the context current, releases the context
  // and destroys it.
  ~GlState();

  bool make_current() const;

  const EglEntryPoints& egl() const { return egl_; }
  EGLDisplay display() const { return display_; }
  GLuint program() const { return program_; }
  GLuint framebuffer() const { return framebuffer_; }
  GLuint cursor_texture() const { return cursor_texture_; }
  GLint cursor_flag() const { return cursor_flag_; }
  CursorUploadCache& cursor_upload() { return cursor_upload_; }

 private:
  friend std::unique_ptr<GlState> create_gl_state_on_display(const EglDisplayChoice&, int);
  GlState() = default;
  bool build_program();

  EglEntryPoints egl_;
  EGLDisplay display_ = EGL_NO_DISPLAY;
  EGLContext context_ = EGL_NO_CONTEXT;
  GLuint program_ = 0;
  GLuint framebuffer_ = 0;
  GLuint cursor_texture_ = 0;
  GLint cursor_flag_ = -1;
  CursorUploadCache cursor_upload_;
};

// Sets up GL on the EGL device of the DRM render node with GLES version 2
// or 3. A failing EGL step is logged under KMSVAAPI as "cursor EGL " +
// step + " failed: EGL error " + the EGL error number; null on any failure.
std::unique_ptr<GlState> create_gl_state(const char* render_node, int version);

// The same on the device that choose picks.
std::unique_ptr<GlState> create_gl_state_on(const EglDeviceChoice& choose, int version);

// The same on the display that choose makes.
std::unique_ptr<GlState> create_gl_state_on_display(const EglDisplayChoice& choose, int version);

}  // namespace corvane
