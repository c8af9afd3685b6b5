#include "host/web/assets.h"

#include <algorithm>

extern const zv::assets::Table zv_assets_table_ui;

namespace zv::assets {

Tree::Tree(const Table& t) : placeholder_(t.placeholder) {
  files_.reserve(t.count);
  for (size_t i = 0; i < t.count; ++i) {
    const Entry& e = t.entries[i];
    files_.push_back(
        File{e.path, std::string_view(reinterpret_cast<const char*>(e.data), size_t(*e.size)), e.contentType});
  }
  std::sort(files_.begin(), files_.end(), [](const File& a, const File& b) { return a.path < b.path; });
  if (t.icon && t.iconSize) icon_ = std::span<const unsigned char>(t.icon, size_t(*t.iconSize));
}

const File* Tree::find(std::string_view relPath) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), relPath,
                             [](const File& f, std::string_view p) { return f.path < p; });
  return it != files_.end() && it->path == relPath ? &*it : nullptr;
}

const Tree& ui() {
  static const Tree tree(zv_assets_table_ui);
  return tree;
}

}  // namespace zv::assets

namespace zv {
std::span<const unsigned char> appIconPng() { return assets::ui().icon(); }
}  // namespace zv
