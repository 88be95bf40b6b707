// The viewer's page files, compiled into the program (made by the build from web/page/).
#pragma once

#include <span>
#include <string_view>

namespace vorne::web {

struct PageFile {
  std::string_view name;  // "index.html"
  std::string_view contentType;
  std::string_view bytes;
};

std::span<const PageFile> pageFiles();

}  // namespace vorne::web
