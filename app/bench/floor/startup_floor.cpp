// The least a GLFW + OpenGL 3 program can take to show its first frame on
// this machine: what the window system and the graphics driver cost with
// nothing of the application on the path. It links only GLFW and libGL,
// opens the window the way the program does (same hints, same context
// choice), compiles a shader pair like the interface renderer's, uploads a
// texture the size of the first font atlas and draws a few hundred
// triangles. It prints the same log lines as the program, so the start-up
// benchmark times both by one method.
//
//   startup_floor [--native]   (--native: skip EGL, create the context the
//                               window system's own way, as GLFW does by
//                               default)
#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glext.h>
#include <GLFW/glfw3.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
const Clock::time_point g_started = Clock::now();

void logged(const char* what) {
  std::printf("%s after %.0f ms\n", what, std::chrono::duration<double, std::milli>(Clock::now() - g_started).count());
  std::fflush(stdout);
}

const char* kVertex =
    "#version 150\n"
    "uniform mat4 ProjMtx;\n"
    "in vec2 Position;\nin vec2 UV;\nin vec4 Color;\n"
    "out vec2 Frag_UV;\nout vec4 Frag_Color;\n"
    "void main() { Frag_UV = UV; Frag_Color = Color; gl_Position = ProjMtx * vec4(Position.xy, 0, 1); }\n";
const char* kFragment =
    "#version 150\n"
    "uniform sampler2D Texture;\n"
    "in vec2 Frag_UV;\nin vec4 Frag_Color;\nout vec4 Out_Color;\n"
    "void main() { Out_Color = Frag_Color * texture(Texture, Frag_UV.st); }\n";

GLuint compile(GLenum kind, const char* source) {
  GLuint s = glCreateShader(kind);
  glShaderSource(s, 1, &source, nullptr);
  glCompileShader(s);
  return s;
}

struct Vertex {
  float x, y, u, v;
  unsigned color;
};

}  // namespace

int main(int argc, char** argv) {
  // Built apart from the program's libraries: the one option checked here.
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(
          "usage: startup_floor [--native]\n  --native  skip EGL and create the context the window system's own way\n",
          stdout);
      return 0;
    }
  const bool native = argc > 1 && std::strcmp(argv[1], "--native") == 0;
  if (!glfwInit()) return 1;
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
  if (!native) glfwWindowHint(GLFW_CONTEXT_CREATION_API, GLFW_EGL_CONTEXT_API);
  GLFWwindow* window = glfwCreateWindow(1280, 800, "startup floor", nullptr, nullptr);
  if (!window) return 1;
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);
  logged("window and OpenGL ready");
  logged("application ready");

  GLuint program = glCreateProgram();
  glAttachShader(program, compile(GL_VERTEX_SHADER, kVertex));
  glAttachShader(program, compile(GL_FRAGMENT_SHADER, kFragment));
  glLinkProgram(program);
  const int tw = 1024, th = 512;
  std::vector<unsigned> pixels(size_t(tw) * th, 0xffffffffu);
  GLuint texture;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, tw, th, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());

  // A grid of small quads, about as many as a page of text and widgets.
  std::vector<Vertex> vertices;
  std::vector<unsigned short> indices;
  for (int row = 0; row < 20; ++row)
    for (int col = 0; col < 20; ++col) {
      const float x = col * 60.f, y = row * 38.f;
      const auto base = static_cast<unsigned short>(vertices.size());
      const unsigned color = 0xff000000u | unsigned(row * 12) << 8 | unsigned(col * 12);
      vertices.push_back({x, y, 0, 0, color});
      vertices.push_back({x + 50, y, 1, 0, color});
      vertices.push_back({x + 50, y + 30, 1, 1, color});
      vertices.push_back({x, y + 30, 0, 1, color});
      for (int i : {0, 1, 2, 0, 2, 3}) indices.push_back(static_cast<unsigned short>(base + i));
    }
  GLuint vao, buffers[2];
  glGenVertexArrays(1, &vao);
  glBindVertexArray(vao);
  glGenBuffers(2, buffers);
  glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
  glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(vertices.size() * sizeof(Vertex)), vertices.data(), GL_STREAM_DRAW);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers[1]);
  glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(indices.size() * 2), indices.data(), GL_STREAM_DRAW);
  const auto position = GLuint(glGetAttribLocation(program, "Position"));
  const auto uv = GLuint(glGetAttribLocation(program, "UV"));
  const auto color = GLuint(glGetAttribLocation(program, "Color"));
  glEnableVertexAttribArray(position);
  glEnableVertexAttribArray(uv);
  glEnableVertexAttribArray(color);
  glVertexAttribPointer(position, 2, GL_FLOAT, GL_FALSE, sizeof(Vertex), nullptr);
  glVertexAttribPointer(uv, 2, GL_FLOAT, GL_FALSE, sizeof(Vertex), reinterpret_cast<void*>(8));
  glVertexAttribPointer(color, 4, GL_UNSIGNED_BYTE, GL_TRUE, sizeof(Vertex), reinterpret_cast<void*>(16));

  int fw, fh;
  glfwGetFramebufferSize(window, &fw, &fh);
  glViewport(0, 0, fw, fh);
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glEnable(GL_SCISSOR_TEST);
  glScissor(0, 0, fw, fh);
  glUseProgram(program);
  const float ortho[16] = {2.f / float(fw), 0, 0, 0, 0, -2.f / float(fh), 0, 0, 0, 0, -1, 0, -1, 1, 0, 1};
  glUniformMatrix4fv(glGetUniformLocation(program, "ProjMtx"), 1, GL_FALSE, ortho);
  glUniform1i(glGetUniformLocation(program, "Texture"), 0);
  glDrawElements(GL_TRIANGLES, GLsizei(indices.size()), GL_UNSIGNED_SHORT, nullptr);
  glfwSwapBuffers(window);
  logged("first frame drawn");

  // Stays up like the program until the benchmark ends it.
  while (!glfwWindowShouldClose(window)) glfwWaitEvents();
  glfwTerminate();
  return 0;
}
