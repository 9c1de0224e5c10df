// Renders an HTML file as plain text or Markdown on standard output, for the peers and the
// benchmark: html_probe plain|markdown FILE [--time] (with --time, the seconds of the conversion
// alone go to standard error, the file already in memory).
#include "extract/html/render.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: html_probe plain|markdown FILE [--time]\n";
    return 2;
  }
  const std::string mode = argv[1];
  std::ifstream in(argv[2], std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string html = buf.str();
  ovra::html::RenderOptions options;
  ovra::html::PlainDecorator plain;
  ovra::html::MarkdownDecorator markdown;
  ovra::html::Decorator* deco = &plain;
  if (mode == "markdown") {
    deco = &markdown;
    options.tables = ovra::html::TableLayout::Bordered;
  }
  const auto start = std::chrono::steady_clock::now();
  auto out = ovra::html::render(html, *deco, options);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!out) {
    std::cerr << out.error().message() << "\n";
    return 1;
  }
  if (argc > 3 && std::string(argv[3]) == "--time") {
    std::cerr << took.count() << "\n";
    return 0;
  }
  std::fwrite(out->data(), 1, out->size(), stdout);
  return 0;
}
