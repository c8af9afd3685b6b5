#pragma once
// Paths the user handed to the program during this run: files dropped on a window and files picked
// in an open-file dialog. A binding that reads a file named by the page reads only one of these, so
// a page can never make the host upload a file the user did not choose (keys, tokens, other data).
#include <string>
#include <string_view>
#include <vector>

namespace zv::userpaths {

// Records a path the user chose; the shells call it for drops and open-file dialog answers.
void grant(std::string path);
void grant(const std::vector<std::string>& paths);
// Whether the user chose exactly this path during this run.
bool granted(std::string_view path);

}  // namespace zv::userpaths
