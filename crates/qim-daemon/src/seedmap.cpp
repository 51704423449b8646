// The seed daemon's service loop and command set, and its ping client.
#include "seedmap.hpp"

#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "codec.hpp"
#include "detached_thread.hpp"
#include "fatal.hpp"
#include "transport.hpp"

namespace qim::daemon {

namespace json = formats::json;
using sys::IoError;
using sys::IoErrorKind;

void SeedMap::put(store::Seed seed) {
  const std::uint32_t key = seed.parent_pid;
  Stored stored = std::make_shared<const store::Seed>(std::move(seed));
  Stored replaced;
  {
    std::lock_guard guard(lock_);
    replaced = std::exchange(seeds_[key], std::move(stored));
  }
  // The seed replaced is freed outside the lock.
}

std::optional<store::Seed> SeedMap::take(std::uint32_t parent_pid) {
  // The answer is the seed's copy: it holds a value whenever there was a seed, so the seed copied is
  // the seed removed.
  return take_answered(parent_pid, [](const store::Seed* seed) {
    return seed ? std::optional<store::Seed>(*seed) : std::nullopt;
  });
}

SeedMap::Stored SeedMap::find(std::uint32_t parent_pid) {
  std::lock_guard guard(lock_);
  auto it = seeds_.find(parent_pid);
  return it == seeds_.end() ? nullptr : it->second;
}

bool SeedMap::remove(std::uint32_t parent_pid, const Stored& seed) {
  std::lock_guard guard(lock_);
  auto it = seeds_.find(parent_pid);
  if (it == seeds_.end() || it->second != seed) return false;
  // The caller's share keeps the seed itself, which is freed outside the lock.
  seeds_.erase(it);
  return true;
}

namespace {

constexpr json::FieldSpec TAKE_REQ_FIELDS[] = {{"parent_pid", true}};
constexpr json::RecordSpec TAKE_REQ_RECORD{"TakeReq", TAKE_REQ_FIELDS, 1};

constexpr std::chrono::milliseconds SPAWN_RETRY_PAUSE{20};

// glibc gives each new thread a malloc arena of its own, up to eight a core, and every arena reserves
// 64 MiB of address space: on 8 cores, 4 GiB, four times the stacks of 1,000 connections. The
// connections share a few arenas instead, unless the process was started with a count of its own.
constexpr int MALLOC_ARENAS = 8;

void share_malloc_arenas() {
  [[maybe_unused]] static const bool shared = [] {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (std::getenv("MALLOC_ARENA_MAX") || (tunables && std::strstr(tunables, "arena_max"))) return false;
    return ::mallopt(M_ARENA_MAX, MALLOC_ARENAS) == 1;
  }();
}

IoError refused_payload(const json::JsonError& e) {
  return IoError::with_inner(IoErrorKind::InvalidData, e.to_string(), e);
}

}  // namespace

std::expected<TakeReq, json::JsonError> read_take_req(const Value& payload) {
  return json::read_value(payload, [](const json::Value& value) -> std::expected<TakeReq, json::JsonError> {
    TakeReq req;
    auto read =
        json::read_record(value, TAKE_REQ_RECORD,
                          [&](std::size_t, const json::Value& v) -> std::expected<void, json::JsonError> {
                            return json::assign(json::read_u32(v), req.parent_pid);
                          });
    if (!read) return std::unexpected(std::move(read.error()));
    return req;
  });
}

Envelope seed_result_envelope(const SeedResult& result) {
  return seed_result_envelope(result.seed ? &*result.seed : nullptr);
}

Envelope seed_result_envelope(const store::Seed* seed) {
  // The payload is built inside its envelope, so a shortage part-way drops what was built leaf first.
  Envelope reply("seed_result", Value::object());
  try {
    if (seed) {
      Value& slot = (*reply.payload)["seed"];
      slot = store::seed_to_value(*seed);
    }
  } catch (const nlohmann::json::exception&) {
    fatal("SeedResult serializes");
  }
  return reply;
}

std::expected<void, IoError> handle_connection(sys::LocalStream stream, SeedMap& map, StopFlag& stop,
                                               const std::string& name) {
  if (auto hello = recv_hello(stream, Role::Brain); !hello) return std::unexpected(std::move(hello.error()));
  for (;;) {
    auto request = read_frame(stream);
    if (!request) return {};
    const std::string& kind = request->kind;
    if (kind == "seed_put") {
      auto seed = store::seed_from_value(request->payload);
      if (!seed) return std::unexpected(refused_payload(seed.error()));
      // A seed whose reply cannot be sent could never be handed back by seed_take either, so the reply
      // is made before the map changes, and a reply too large for a frame refuses the request.
      auto reply = frame_body(seed_result_envelope(SeedResult{*seed}));
      if (!reply) return std::unexpected(std::move(reply.error()));
      map.put(std::move(*seed));
      if (auto w = write_frame_body(stream, *reply); !w) return w;
    } else if (kind == "seed_take") {
      auto req = read_take_req(request->payload);
      if (!req) return std::unexpected(refused_payload(req.error()));
      // As for seed_put, the reply is made before the map changes: a take that runs out of memory
      // making it leaves the seed for the next take. A reply made counts as taken, sent or not.
      auto reply = map.take_answered(
          req->parent_pid, [](const store::Seed* seed) { return frame_body(seed_result_envelope(seed)); });
      if (!reply) return std::unexpected(std::move(reply.error()));
      if (auto w = write_frame_body(stream, *reply); !w) return w;
    } else if (kind == "stop") {
      if (auto w = write_frame(stream, Envelope("stopping", nullptr)); !w) return w;
      stop.set();
      // The accept loop waits in accept; one throw-away connection hands it a connection to see the
      // flag by. With every descriptor taken that connection cannot be made, or waits in the backlog
      // behind others that accept cannot take, so the loop is woken as well.
      (void)connect(name);
      stop.wake_accept();
      return {};
    } else if (kind == "ping") {
      if (auto w = write_frame(stream, Envelope("pong", nullptr)); !w) return w;
    }
    // Any other kind, a second hello included, is ignored.
  }
}

std::expected<void, IoError> serve(std::string_view name, std::shared_ptr<SeedMap> map) {
  auto listener = listen(name);
  if (!listener) return std::unexpected(std::move(listener.error()));
  share_malloc_arenas();
  auto stop = std::make_shared<StopFlag>(listener->accept_wake());
  for (;;) {
    auto stream = listener->accept();
    // A woken accept fails; the flag tells that it was the stop.
    if (stop->is_set()) return {};
    if (!stream) return std::unexpected(std::move(stream.error()));
    // No thread (or no memory for one) is a shortage that passes, often with the connections that
    // caused it: this connection closes unserved and the loop goes on after a pause.
    bool started = false;
    try {
      auto serve_connection = [stream = std::move(*stream), map, stop, name = std::string(name)]() mutable {
        // Whatever ends this thread ends this connection only: an exception that left it, even
        // bad_alloc from one client's frame, would otherwise end the process with every client in it.
        try {
          (void)handle_connection(std::move(stream), *map, *stop, name);
        } catch (...) {
        }
      };
      started = sys::spawn_detached(CONNECTION_STACK, std::move(serve_connection)).has_value();
    } catch (const std::exception&) {
    }
    if (!started) std::this_thread::sleep_for(SPAWN_RETRY_PAUSE);
  }
}

std::expected<sys::LocalStream, IoError> connect_brain(std::string_view name) {
  auto stream = connect(name);
  if (!stream) return stream;
  if (auto sent = send_hello(*stream, Role::Brain); !sent) return std::unexpected(std::move(sent.error()));
  return stream;
}

std::expected<void, IoError> ping_daemon(std::string_view name) {
  auto stream = connect_brain(name);
  if (!stream) return std::unexpected(std::move(stream.error()));
  if (auto w = write_frame(*stream, Envelope("ping", nullptr)); !w) return w;
  auto reply = read_frame(*stream);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->kind != "pong") return std::unexpected(IoError(IoErrorKind::InvalidData, "expected pong"));
  return {};
}

bool is_running() {
  return ping_daemon(socket_name()).has_value();
}

}  // namespace qim::daemon
