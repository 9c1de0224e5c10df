// Prints each given file's bytes as decoded by detect_and_convert_to_utf8, for comparison with a
// peer decoder.
#include "common/text/encoding.hpp"

#include <fstream>
#include <iostream>
#include <iterator>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: encoding_probe FILE\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto text = ovra::text::detect_and_convert_to_utf8(std::move(bytes));
  if (!text) {
    std::cerr << text.error().message() << '\n';
    return 1;
  }
  std::cout << *text;
  return 0;
}
