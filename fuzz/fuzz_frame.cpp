// read_frame over arbitrary bytes from memory, frame after frame; every envelope read must survive a
// write and a second read unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "codec.hpp"

namespace {

class BytesStream final : public qim::sys::ByteStream {
 public:
  BytesStream(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::expected<std::size_t, qim::sys::IoError> read(std::span<std::byte> buf) override {
    // Small pieces, so reads that stop inside the length or the body are exercised too.
    std::size_t n = std::min({buf.size(), size_ - pos_, std::size_t{4096}});
    if (n > 0) std::memcpy(buf.data(), data_ + pos_, n);
    pos_ += n;
    return n;
  }
  std::expected<std::size_t, qim::sys::IoError> write(std::span<const std::byte> buf) override {
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    return buf.size();
  }
  std::string out;

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  BytesStream in(data, size);
  for (;;) {
    auto envelope = qim::daemon::read_frame(in);
    if (!envelope) break;
    BytesStream echo(nullptr, 0);
    if (!qim::daemon::write_frame(echo, *envelope)) {
      // Bodies up to the limit were read; only a payload that grew in the writing could be refused.
      if (qim::daemon::envelope_json(*envelope).size() <= qim::daemon::MAX_FRAME_LEN) std::abort();
      continue;
    }
    BytesStream again(reinterpret_cast<const std::uint8_t*>(echo.out.data()), echo.out.size());
    auto reread = qim::daemon::read_frame(again);
    if (!reread || reread->kind != envelope->kind || reread->protocol_version != envelope->protocol_version ||
        *reread->payload != *envelope->payload) {
      std::abort();
    }
  }
  return 0;
}
