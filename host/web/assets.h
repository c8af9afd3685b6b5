#pragma once
// The embedded UI tree: the built UI compiled into the executable (one .incbin per file plus a
// generated index). Files are served straight from the executable's read-only data.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zv::assets {

// One row of a generated index.
struct Entry {
  std::string_view path;  // relative to the tree's root, '/'-separated, no leading slash
  const unsigned char* data;
  const uint64_t* size;  // written by the assembler: end label minus start label
  std::string_view contentType;
};

// A generated tree: its index, whether the UI was missing at build time, and the optional icon.
struct Table {
  const Entry* entries;
  size_t count;
  bool placeholder;
  const unsigned char* icon;
  const uint64_t* iconSize;
};

struct File {
  std::string_view path;
  std::string_view bytes;
  std::string_view contentType;
};

// Lookup over a table, by exact relative path.
class Tree {
 public:
  explicit Tree(const Table& table);
  const File* find(std::string_view relPath) const;
  std::span<const File> files() const { return files_; }
  bool placeholder() const { return placeholder_; }
  std::span<const unsigned char> icon() const { return icon_; }

 private:
  std::vector<File> files_;  // sorted by path
  bool placeholder_ = false;
  std::span<const unsigned char> icon_;
};

// The UI tree of this executable (frontend/dist at build time, or a page saying it was not built).
const Tree& ui();

}  // namespace zv::assets

namespace zv {
// The application icon (frontend/public/icon-1024.png at build time); empty when it was missing.
std::span<const unsigned char> appIconPng();
}  // namespace zv
