// Detached threads started through pthread attributes.
#include "detached_thread.hpp"

#include <pthread.h>

#include <memory>

namespace qim::sys {

namespace {

using Body = std::move_only_function<void()>;

// Thread entry for spawn_detached: it takes back ownership of the heap Body passed through the
// single void* argument, so the body is destroyed on this thread once it has run.
extern "C" void* run_body(void* arg) {
  const std::unique_ptr<Body> body(static_cast<Body*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

std::expected<void, IoError> spawn_detached(std::size_t stack_size, std::move_only_function<void()> body) {
  // The body lives on the heap because the new thread can outlive this call's frame and
  // pthread_create passes it only one pointer.
  auto owned = std::make_unique<Body>(std::move(body));
  pthread_attr_t attr;
  if (const int rc = ::pthread_attr_init(&attr); rc != 0) return std::unexpected(IoError::from_errno(rc));
  int rc = ::pthread_attr_setstacksize(&attr, stack_size);
  // Each step runs only if the one before succeeded, so rc carries the first failure to the single
  // check below.
  if (rc == 0) rc = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread{};
  if (rc == 0) rc = ::pthread_create(&thread, &attr, run_body, owned.get());
  ::pthread_attr_destroy(&attr);
  // On failure `owned` still holds the body, so it is destroyed unrun here on the calling thread.
  if (rc != 0) return std::unexpected(IoError::from_errno(rc));
  // The thread owns the body from here.
  (void)owned.release();
  return {};
}

}  // namespace qim::sys
