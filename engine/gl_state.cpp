/*
 * Builds a GlState step by step. It resolves the EGL extension entry points, lets a chooser
 * produce the display, initializes EGL, picks a config and creates a surfaceless GLES context. It
 * then makes the context current and builds the shader program, the framebuffer and the cursor
 * texture. Choosers nest: render_node_device matches a device to a DRM path by device number, and
 * device_display turns a device choice into a display. The three create functions wrap one another
 * down to create_gl_state_on_display. Every failure returns null, and an EGL step that fails is
 * logged with its name and eglGetError.
 */
#include "engine/gl_state.hpp"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "engine/engine_log.hpp"

namespace corvane {
namespace {

// The vertex shader passes position straight through to clip space and hands uv on to the fragment
// stage. Its attribute names are bound to locations 0 and 1 in build_program to match draw_quad.
constexpr const char* vertex_shader_source =
    "attribute vec2 position; attribute vec2 uv; varying vec2 tex;"
    "void main(){gl_Position=vec4(position,0.,1.);tex=uv;}";

// The scan-out is opaque whatever its alpha bytes hold; the cursor arrives
// as RGBA bytes of ARGB8888 memory and is swizzled back.
constexpr const char* fragment_shader_source =
    "precision mediump float; varying vec2 tex; uniform sampler2D image;"
    "uniform bool cursor; void main(){vec4 c=texture2D(image,tex);"
    "gl_FragColor=cursor?c.bgra:vec4(c.rgb,1.);}";

// Returns null, so a failing step can both log and bail out in one statement. The partly built
// GlState is destroyed when the caller's unique_ptr goes out of scope.
std::unique_ptr<GlState> step_failed(const char* step) {
  engine_log(engine_normal, EngineTag::kms_vaapi,
             std::string("cursor EGL ") + step + " failed: EGL error " +
                 std::to_string(eglGetError()));
  return nullptr;
}

template <class T>
bool resolve(T& entry, const char* name) {
  // eglGetProcAddress returns a generic function pointer, which is cast to the typed one. A name
  // it does not know leaves the entry null.
  entry = reinterpret_cast<T>(eglGetProcAddress(name));
  return entry != nullptr;
}

bool resolve_entry_points(EglEntryPoints& egl) {
  // Every one is needed; resolve all before judging.
  bool found = resolve(egl.query_devices, "eglQueryDevicesEXT");
  found &= resolve(egl.query_device_string, "eglQueryDeviceStringEXT");
  found &= resolve(egl.get_platform_display, "eglGetPlatformDisplayEXT");
  found &= resolve(egl.create_image, "eglCreateImageKHR");
  found &= resolve(egl.destroy_image, "eglDestroyImageKHR");
  found &= resolve(egl.image_target_texture, "glEGLImageTargetTexture2DOES");
  return found;
}

std::vector<EGLDeviceEXT> list_devices(const EglEntryPoints& egl) {
  EGLint count = 0;
  // The first call, with no array, only asks for the count. The second call fills the array and
  // may report fewer devices, so the vector is cut down to that second count.
  if (!egl.query_devices(0, nullptr, &count) || count <= 0) return {};
  std::vector<EGLDeviceEXT> devices(static_cast<size_t>(count));
  if (!egl.query_devices(count, devices.data(), &count) || count <= 0) return {};
  devices.resize(static_cast<size_t>(count));
  return devices;
}

GLuint compile(GLenum kind, const char* source) {
  GLuint shader = glCreateShader(kind);
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint compiled = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
  // A failed shader is deleted and reported as 0, the name GL never gives a real shader.
  if (compiled == GL_TRUE) return shader;
  glDeleteShader(shader);
  return 0;
}

}  // namespace

EglDeviceChoice render_node_device(const char* render_node) {
  return [render_node](std::span<const EGLDeviceEXT> devices,
                       const EglEntryPoints& egl) -> std::expected<EGLDeviceEXT, const char*> {
    // Devices are compared by st_rdev, the device number, so two different paths to the same
    // render node still match. A null path or a failed stat is reported as the "render node" step.
    struct stat wanted {};
    if (!render_node || ::stat(render_node, &wanted) != 0) {
      return std::unexpected("render node");
    }
    for (EGLDeviceEXT device : devices) {
      const char* file = egl.query_device_string(device, EGL_DRM_RENDER_NODE_FILE_EXT);
      struct stat found {};
      // Devices that report no render node file, or whose file cannot be stat'ed, are skipped.
      if (file && ::stat(file, &found) == 0 && found.st_rdev == wanted.st_rdev) return device;
    }
    return std::unexpected("EGL device for the render node");
  };
}

EglDisplayChoice device_display(EglDeviceChoice choose) {
  return [choose = std::move(choose)](
             const EglEntryPoints& egl) -> std::expected<EglDisplayPick, const char*> {
    std::vector<EGLDeviceEXT> devices = list_devices(egl);
    // No devices at all is reported as the eglQueryDevicesEXT step.
    if (devices.empty()) return std::unexpected("eglQueryDevicesEXT");
    auto device = choose(devices, egl);
    if (!device) return std::unexpected(device.error());
    EGLDisplay display = egl.get_platform_display(EGL_PLATFORM_DEVICE_EXT, *device, nullptr);
    if (display == EGL_NO_DISPLAY) return std::unexpected("EGL device for the render node");
    return EglDisplayPick{display};
  };
}

std::unique_ptr<GlState> create_gl_state(const char* render_node, int version) {
  return create_gl_state_on(render_node_device(render_node), version);
}

std::unique_ptr<GlState> create_gl_state_on(const EglDeviceChoice& choose, int version) {
  return create_gl_state_on_display(device_display(choose), version);
}

std::unique_ptr<GlState> create_gl_state_on_display(const EglDisplayChoice& choose, int version) {
  std::unique_ptr<GlState> gl(new GlState);
  if (!resolve_entry_points(gl->egl_)) return step_failed("EGL entry points");
  auto pick = choose(gl->egl_);
  if (!pick) return step_failed(pick.error());
  gl->display_ = pick->display;

  EGLint major = 0;
  EGLint minor = 0;
  // Binding the GLES API before eglCreateContext makes the new context a GLES one.
  if (!eglInitialize(gl->display_, &major, &minor) || !eglBindAPI(EGL_OPENGL_ES_API)) {
    return step_failed("eglInitialize");
  }
  // Version 3 asks for no surface type at all. Any other version uses the ES 2 list with the
  // pick's surface type, for example EGL_PBUFFER_BIT on a device display.
  const EGLint es2_config[] = {EGL_SURFACE_TYPE, pick->es2_surface_type, EGL_RENDERABLE_TYPE,
                               EGL_OPENGL_ES2_BIT, EGL_NONE};
  const EGLint es3_config[] = {EGL_SURFACE_TYPE, 0, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT,
                               EGL_NONE};
  EGLConfig config = nullptr;
  EGLint configs = 0;
  // At most one config is asked for, so a count other than 1 means nothing matched.
  if (!eglChooseConfig(gl->display_, version == 3 ? es3_config : es2_config, &config, 1,
                       &configs) ||
      configs != 1) {
    return step_failed("eglChooseConfig");
  }
  // The requested version is passed through unchanged as the client version.
  const EGLint context_attributes[] = {EGL_CONTEXT_CLIENT_VERSION, version, EGL_NONE};
  gl->context_ = eglCreateContext(gl->display_, config, EGL_NO_CONTEXT, context_attributes);
  if (gl->context_ == EGL_NO_CONTEXT) return step_failed("eglCreateContext");
  if (!gl->make_current()) return step_failed("eglMakeCurrent");

  // Failures from here on are not logged. The GlState's destructor still releases the context.
  if (!gl->build_program()) return nullptr;
  glGenTextures(1, &gl->cursor_texture_);
  glGenFramebuffers(1, &gl->framebuffer_);
  glUseProgram(gl->program_);
  // The image sampler is set once to unit 0; the drawing code binds its textures on GL_TEXTURE0.
  glUniform1i(glGetUniformLocation(gl->program_, "image"), 0);
  gl->cursor_flag_ = glGetUniformLocation(gl->program_, "cursor");
  // glGetError reports an error raised by any of the set-up calls above, and any such error yields
  // null.
  if (glGetError() != GL_NO_ERROR) return nullptr;
  return gl;
}

bool GlState::build_program() {
  GLuint vertex = compile(GL_VERTEX_SHADER, vertex_shader_source);
  GLuint fragment = compile(GL_FRAGMENT_SHADER, fragment_shader_source);
  if (!vertex || !fragment) {
    if (vertex) glDeleteShader(vertex);
    if (fragment) glDeleteShader(fragment);
    return false;
  }
  program_ = glCreateProgram();
  glAttachShader(program_, vertex);
  glAttachShader(program_, fragment);
  // Attribute locations take effect only at link time, so they must be bound before glLinkProgram.
  glBindAttribLocation(program_, 0, "position");
  glBindAttribLocation(program_, 1, "uv");
  glLinkProgram(program_);
  // The shaders stay attached to the program, so deleting them here frees them when the program is
  // deleted.
  glDeleteShader(vertex);
  glDeleteShader(fragment);
  GLint linked = GL_FALSE;
  glGetProgramiv(program_, GL_LINK_STATUS, &linked);
  // On a failed link program_ keeps its name, and the destructor deletes it.
  return linked == GL_TRUE;
}

bool GlState::make_current() const {
  return eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_) == EGL_TRUE;
}

GlState::~GlState() {
  // Without a context nothing was created, so there is nothing to release.
  if (context_ == EGL_NO_CONTEXT) return;
  // GL objects can only be deleted with the context current. If that fails, they are skipped and
  // the context is still destroyed.
  if (make_current()) {
    if (cursor_texture_) glDeleteTextures(1, &cursor_texture_);
    if (framebuffer_) glDeleteFramebuffers(1, &framebuffer_);
    if (program_) glDeleteProgram(program_);
  }
  // The context is released from this thread before it is destroyed.
  eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  eglDestroyContext(display_, context_);
}

}  // namespace corvane
