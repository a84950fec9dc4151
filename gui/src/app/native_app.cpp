#include "zorvik/gui/native_app.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#ifdef __APPLE__
#include <OpenGL/gl.h>
#else
#include <GL/gl.h>
#endif
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include "zorvik/gui/status_bar.hpp"
#include "zorvik/gui/text_styles.hpp"

namespace zorvik {

namespace {

std::mutex glfw_error_mutex;
std::string glfw_last_error;

void record_glfw_error(int code, const char* description) {
  std::lock_guard lock(glfw_error_mutex);
  glfw_last_error = "GLFW error " + std::to_string(code) + ": " + (description ? description : "");
}

std::string last_glfw_error() {
  std::lock_guard lock(glfw_error_mutex);
  return glfw_last_error.empty() ? std::string("unknown GLFW error") : glfw_last_error;
}

class GlTexture final : public Texture {
 public:
  GlTexture(std::string name, int width, int height, GLuint id)
      : Texture(std::move(name), width, height, id), gl_id_(id) {}
  // Released on the main thread, where the record that holds it lives.
  ~GlTexture() override { glDeleteTextures(1, &gl_id_); }

 private:
  GLuint gl_id_;
};

TextureHandle load_gl_texture(const std::string& name, const RgbaImage& image, TextureOptions options) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4) {
    return nullptr;
  }
  GLuint id = 0;
  glGenTextures(1, &id);
  if (id == 0) return nullptr;
  glBindTexture(GL_TEXTURE_2D, id);
  const GLint filter = options.nearest ? GL_NEAREST : GL_LINEAR;
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width, image.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
               image.pixels.data());
  return std::make_shared<GlTexture>(name, image.width, image.height, id);
}

// Framebuffer pixels per window point: 2 on a Retina display. The last
// scale while the window has no size (minimised).
float framebuffer_scale(GLFWwindow* window, float last) {
  int window_width = 0, window_height = 0, pixel_width = 0, pixel_height = 0;
  glfwGetWindowSize(window, &window_width, &window_height);
  glfwGetFramebufferSize(window, &pixel_width, &pixel_height);
  if (window_width <= 0 || pixel_width <= 0) return last;
  return static_cast<float>(pixel_width) / static_cast<float>(window_width);
}

struct WindowState {
  GLFWwindow* window = nullptr;
  bool visible = true;
  bool close_pending = false;
};

void apply_commands(WindowState& state, GuiContext& gui) {
  for (const ViewportCommand& command : gui.take_commands()) {
    switch (command.kind) {
      case ViewportCommand::Kind::InnerSize:
        glfwSetWindowSize(state.window, static_cast<int>(command.width), static_cast<int>(command.height));
        break;
      case ViewportCommand::Kind::Resizable:
        glfwSetWindowAttrib(state.window, GLFW_RESIZABLE, command.flag ? GLFW_TRUE : GLFW_FALSE);
        break;
      case ViewportCommand::Kind::Minimized:
        if (command.flag) {
          glfwIconifyWindow(state.window);
        } else if (glfwGetWindowAttrib(state.window, GLFW_ICONIFIED)) {
          glfwRestoreWindow(state.window);
        }
        break;
      case ViewportCommand::Kind::Visible:
        if (command.flag) glfwShowWindow(state.window); else glfwHideWindow(state.window);
        state.visible = command.flag;
        break;
      case ViewportCommand::Kind::Focus:
        if (state.visible) glfwFocusWindow(state.window);
        break;
      case ViewportCommand::Kind::Close:
        state.close_pending = true;
        break;
      case ViewportCommand::Kind::CancelClose:
        state.close_pending = false;
        break;
    }
  }
  // The close button.
  if (glfwWindowShouldClose(state.window)) {
    state.close_pending = true;
    glfwSetWindowShouldClose(state.window, GLFW_FALSE);
  }
}

// Without pending repaints the loop still wakes after `idle_wait`, so a
// command that raced the wait is never left waiting long.
void wait_for_next_frame(const GuiContext& gui, std::chrono::milliseconds idle_wait) {
  auto now = GuiContext::Clock::now();
  auto deadline = gui.repaint_deadline().value_or(now + idle_wait);
  deadline = std::min(deadline, now + idle_wait);
  if (deadline <= now) {
    glfwPollEvents();
    return;
  }
  glfwWaitEventsTimeout(std::chrono::duration<double>(deadline - now).count());
}

}  // namespace

Result<std::monostate> run_native(const NativeOptions& options, AppCreator creator) {
  glfwSetErrorCallback(record_glfw_error);
  if (!glfwInit()) return Error{"the window system is not available: " + last_glfw_error()};

  glfwWindowHint(GLFW_RESIZABLE, options.resizable ? GLFW_TRUE : GLFW_FALSE);
  // GLFW offers no separate maximize button; a window that is not resizable
  // gets none from the window manager.
  glfwWindowHint(GLFW_MAXIMIZED, GLFW_FALSE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, options.app_name.c_str());
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, options.app_name.c_str());
#ifdef __APPLE__
  // Without these macOS gives an OpenGL 2.1 context, too old for the
  // renderer's shaders (GLSL 150, chosen there by default).
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
#endif
  GLFWwindow* window = glfwCreateWindow(options.width, options.height, options.title.c_str(), nullptr, nullptr);
  if (!window) {
    std::string error = last_glfw_error();
    glfwTerminate();
    return Error{"the window could not be created: " + error};
  }
  if (options.min_width > 0 || options.min_height > 0) {
    glfwSetWindowSizeLimits(window, options.min_width > 0 ? options.min_width : GLFW_DONT_CARE,
                            options.min_height > 0 ? options.min_height : GLFW_DONT_CARE, GLFW_DONT_CARE,
                            GLFW_DONT_CARE);
  }
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // the window keeps no layout file
  io.LogFilename = nullptr;
  // Tab and the arrow keys move the focus, space activates.
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  const auto current_scale = [&](float last) {
    return options.framebuffer_scale ? options.framebuffer_scale() : framebuffer_scale(window, last);
  };
  install_text_styles(io, current_scale(1.0f));
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init(nullptr);

  auto gui = std::make_shared<GuiContext>();
  gui->set_waker([] { glfwPostEmptyEvent(); });
  set_status_bar_waker([] { glfwPostEmptyEvent(); });
  gui->set_texture_loader(load_gl_texture);

  {
    CreationContext creation{gui};
    std::unique_ptr<GuiApp> app = creator(creation);

    WindowState state;
    state.window = window;
    gui->request_repaint();
    for (;;) {
      wait_for_next_frame(*gui, options.idle_wait);
      pump_status_bar_events();
      apply_commands(state, *gui);

      const bool close_seen = state.close_pending;
      gui->begin_frame(close_seen);
      ImGui_ImplOpenGL3_NewFrame();
      // On a display of another density the text is rasterised again for it.
      if (rescale_text_styles(io, current_scale(text_styles_scale(io)))) {
        ImGui_ImplOpenGL3_DestroyFontsTexture();
        ImGui_ImplOpenGL3_CreateFontsTexture();
      }
      // The first frame uploaded the font atlas; its pixels need no copy here.
      if (io.Fonts->TexPixelsAlpha8 || io.Fonts->TexPixelsRGBA32) io.Fonts->ClearTexData();
      ImGui_ImplGlfw_NewFrame();
      // Return activates the focused item too, as space does.
      if (io.KeysDown[GLFW_KEY_ENTER] || io.KeysDown[GLFW_KEY_KP_ENTER]) {
        io.NavInputs[ImGuiNavInput_Activate] = 1.0f;
      }
      ImGui::NewFrame();
      app->update(*gui);
      ImGui::Render();
      if (state.visible) {
        int width = 0;
        int height = 0;
        glfwGetFramebufferSize(window, &width, &height);
        glViewport(0, 0, width, height);
        glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glfwSwapBuffers(window);
      }

      // A cancel sent by this frame keeps the window; a close request that
      // the frame saw and let stand ends the loop.
      apply_commands(state, *gui);
      if (close_seen && state.close_pending) break;
    }
    // The record goes first: its textures need the OpenGL context.
    app.reset();
  }

  gui->set_waker(nullptr);
  set_status_bar_waker(nullptr);
  gui->set_texture_loader(nullptr);
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window);
  glfwTerminate();
  return std::monostate{};
}

}  // namespace zorvik
