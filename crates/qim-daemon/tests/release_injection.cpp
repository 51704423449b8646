// Wide values from a peer, dropped on each way a connection drops them, while the one allocation that
// nlohmann's destructor would make for them fails. The global allocator is replaced here: once armed, it
// refuses every request of exactly that size (the stack as long as the wide array) and serves the rest.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "codec.hpp"
#include "info.hpp"
#include "memory_stream.hpp"
#include "transport.hpp"

namespace {

std::atomic<std::size_t> g_refused{0};  // 0: nothing is refused
std::atomic<std::size_t> g_largest{0};  // the largest request served since arming

void* allocate(std::size_t n) {
  const std::size_t refused = g_refused.load(std::memory_order_relaxed);
  if (refused != 0 && n == refused) throw std::bad_alloc();
  if (refused != 0 && n > g_largest.load(std::memory_order_relaxed))
    g_largest.store(n, std::memory_order_relaxed);
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t n) {
  return allocate(n);
}
void* operator new[](std::size_t n) {
  return allocate(n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace qim::daemon {
namespace {

using testing::framed;
using testing::MemoryStream;

// Not a power of two, so no vector growing to hold the array asks for its destructor's stack size.
constexpr std::size_t WIDE = 100'003;
constexpr std::size_t STACK_BYTES = WIDE * sizeof(Value);

std::string wide_text() {
  std::string out = "[0";
  out.reserve(2 * WIDE + 1);
  for (std::size_t i = 1; i < WIDE; ++i) out += ",0";
  return out + "]";
}

// Grown element by element, as a reader grows it.
Value wide_value() {
  Value v = Value::array();
  auto& elements = v.get_ref<Value::array_t&>();
  for (std::size_t i = 0; i < WIDE; ++i) elements.emplace_back(0);
  return v;
}

// `text` with each "W" replaced by the wide array.
std::string with_wide(std::string_view text) {
  const std::string wide = wide_text();
  std::string out;
  for (char c : text) {
    if (c == 'W') {
      out += wide;
    } else {
      out += c;
    }
  }
  return out;
}

// Runs `path` in a forked child, bounded in time, with the destructor's stack refused from the call on.
// Exit 0: the path gave what it should; 1: something else; 4: no container as wide was ever built, so
// the case would prove nothing. nlohmann's destructor meeting the refusal ends the child in terminate.
int in_child(const std::function<bool()>& path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(60);
    int code = 3;
    try {
      g_refused.store(STACK_BYTES);
      const bool ok = path();
      code = g_largest.load() < STACK_BYTES ? 4 : ok ? 0 : 1;
    } catch (...) {
    }
    g_refused.store(0);
    ::_exit(code);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return status;
}

std::string describe(int status) {
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "exit " + std::to_string(WEXITSTATUS(status));
}

// The way in: the first frame of a connection, or a request after the hello.
enum class Way { Hello, Request };

struct Shape {
  const char* name;
  Way way;
  std::string_view body;  // "W": the wide array
  // A refusal's message begins with this; empty: the frame is read, and its payload is `payload`.
  std::string_view refusal;
  std::string_view payload = {};
  std::size_t extra_length = 0;  // the length announces more bytes than come
};

const Shape SHAPES[] = {
    {"a wide frame in place of the hello", Way::Hello, R"({"protocol_version":1,"kind":"ping","payload":W})",
     R"(expected hello frame, got kind "ping")"},
    {"a hello whose payload is wide", Way::Hello, R"({"protocol_version":1,"kind":"hello","payload":W})",
     "invalid type: integer `0`, expected string or map"},
    {"a refused field after the payload", Way::Request,
     R"({"payload":W,"protocol_version":"x","kind":"ping"})",
     R"(invalid type: string "x", expected uint32_t)"},
    {"trailing text after the envelope", Way::Request,
     R"({"protocol_version":1,"kind":"ping","payload":W} x)",
     "syntax error while parsing value - invalid literal"},
    {"the payload key repeated", Way::Request,
     R"({"protocol_version":1,"kind":"ping","payload":W,"payload":0})", "duplicate field `payload`"},
    {"a repeated key inside the payload", Way::Request,
     R"({"protocol_version":1,"kind":"ping","payload":{"a":W,"a":0}})", "", R"({"a":0})"},
    {"the positional form with one element too many", Way::Request, R"([1,"ping",W,0])",
     "invalid length 4, expected struct Envelope with 3 elements"},
    {"a field that is refused being the wide value", Way::Request, R"({"protocol_version":1,"kind":W})",
     "invalid type: sequence, expected a string"},
    {"a connection that ends after the payload",
     Way::Request,
     R"({"protocol_version":1,"kind":"ping","payload":W)",
     "failed to fill whole buffer",
     {},
     10},
};

bool read_as_expected(const Shape& shape, const std::string& body) {
  std::string bytes = framed(body);
  if (shape.extra_length != 0) {
    // The reader takes the body in pieces of 64 KiB and sees none of a piece the stream cannot fill:
    // white space in front makes the sent bytes end a piece, so the payload is read whole.
    constexpr std::size_t PIECE = std::size_t{64} << 10;
    const std::string padded = std::string((PIECE - body.size() % PIECE) % PIECE, ' ') + body;
    bytes = framed(padded + std::string(shape.extra_length, ' ')).substr(0, FRAME_LEN_BYTES + padded.size());
  }
  MemoryStream in(std::move(bytes));
  std::string refusal;
  if (shape.way == Way::Hello) {
    auto hello = recv_hello(in, Role::Brain);
    if (hello) return false;
    refusal = hello.error().to_string();
  } else {
    auto request = read_frame(in);
    if (request) {
      const Value& payload = request->payload;
      return shape.refusal.empty() && payload.dump() == shape.payload;
    }
    refusal = request.error().to_string();
  }
  if (!refusal.starts_with(shape.refusal)) {
    std::fprintf(stderr, "refused with: %.200s\n", refusal.c_str());
    return false;
  }
  return !shape.refusal.empty();
}

TEST(WideValueRelease, EveryWayAFrameDropsItsPayloadNeedsNoMemory) {
  for (const Shape& shape : SHAPES) {
    SCOPED_TRACE(shape.name);
    const std::string body = with_wide(shape.body);
    ASSERT_LE(body.size(), MAX_FRAME_LEN);
    const int status = in_child([&] { return read_as_expected(shape, body); });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
  }
}

TEST(WideValueRelease, EnvelopesAndRecordsDropWideValuesNeedingNoMemory) {
  struct Case {
    const char* name;
    std::function<bool()> path;
  } cases[] = {
      {"a reply envelope dropped",
       [] {
         Envelope reply("seed_result", wide_value());
         const Value& payload = reply.payload;
         return payload.size() == WIDE;
       }},
      {"a payload assigned over",
       [] {
         Envelope reply("seed_result", wide_value());
         reply.payload = Value::object();
         const Value& payload = reply.payload;
         return payload.empty();
       }},
      {"a record field refused being the wide value",
       [] {
         auto info = store::parse_info(with_wide(R"({"id":W})"));
         return !info && info.error().message == "invalid type: sequence, expected a string";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int status = in_child(c.path);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
  }
}

// The refusal is set where it bites: a wide value left to nlohmann's own destructor ends the process.
TEST(WideValueRelease, ThePlainDestructorMeetsTheRefusal) {
  const int status = in_child([] {
    Value plain = wide_value();
    return plain.size() == WIDE;
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << describe(status);
}

}  // namespace
}  // namespace qim::daemon
