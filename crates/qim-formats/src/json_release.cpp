// Emptying dynamic JSON values leaf first, so that dropping them never allocates.
#include "json_release.hpp"

namespace qim::formats::json {

void release(nlohmann::ordered_json& value) noexcept {
  // An emptied container's destructor reserves a stack of size 0, which allocates nothing.
  if (value.is_array()) {
    auto& elements = value.get_ref<nlohmann::ordered_json::array_t&>();
    while (!elements.empty()) {
      release(elements.back());
      elements.pop_back();
    }
  } else if (value.is_object()) {
    auto& members = value.get_ref<nlohmann::ordered_json::object_t&>();
    while (!members.empty()) {
      release(members.back().second);
      members.pop_back();
    }
  }
}

}  // namespace qim::formats::json
