// Reads one vector per line on stdin (numbers separated by blanks) and writes each one back
// L2-normalised, every element in a form that reads back as the same 32-bit float.
#include "model/embedding/math.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::vector<float> v;
    for (std::string token; in >> token;) v.push_back(std::strtof(token.c_str(), nullptr));
    v = ovra::model::math::l2_normalize(std::move(v));
    std::string out;
    char buf[32];
    for (std::size_t i = 0; i < v.size(); ++i) {
      std::snprintf(buf, sizeof buf, i ? " %.9g" : "%.9g", static_cast<double>(v[i]));
      out += buf;
    }
    std::cout << out << '\n';
  }
}
