// Test-only decoder: reads TOML on standard input and writes it as tagged JSON on standard output, or
// writes the error on standard error and exits 1 when the document is refused.
#include <iostream>
#include <iterator>
#include <string>

#include "toml.hpp"
#include "toml_tagged.hpp"

int main() {
  std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  auto doc = qim::formats::toml::parse(text);
  if (!doc) {
    std::cerr << doc.error().to_string() << '\n';
    return 1;
  }
  std::cout << qim::formats::toml::tagged::to_json(*doc).dump(2) << '\n';
  return 0;
}
