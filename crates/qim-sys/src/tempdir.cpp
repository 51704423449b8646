// A unique temporary folder on mkdtemp.
#include "tempdir.hpp"

#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "env.hpp"

namespace qim::sys {

// Uses $TMPDIR as the parent folder and falls back to /tmp when it is unset or empty. mkdtemp
// overwrites the trailing XXXXXX inside templ's own buffer, so templ then names the folder it
// created; on failure errno carries the error.
std::expected<TempDir, IoError> TempDir::create(std::string_view prefix) {
  std::string base = env_var_os("TMPDIR").value_or("");
  if (base.empty()) base = "/tmp";
  std::string templ = (std::filesystem::path(base) / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) return std::unexpected(IoError::last_os_error());
  return TempDir(std::filesystem::path(templ));
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    // Deletes the folder this object owned before taking over other's path, and leaves other empty
    // so its destructor deletes nothing.
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempDir::~TempDir() {
  remove();
}

void TempDir::remove() noexcept {
  // An empty path means moved-from or already removed.
  if (path_.empty()) return;
  std::error_code ec;  // a failed clean-up is ignored
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

}  // namespace qim::sys
