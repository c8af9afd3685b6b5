#pragma once
// The ways a chat binding hands reply data to the UI:
//   record result    decode into a record (or a list wrapper's list) and let the registry encode it
//   raw result       the reply data spliced unchanged
//   raw list result  the reply data checked to be an array; each element spliced unchanged
//   object result    the whole body as one generic JSON object
//   no result        Result<void>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace zv::chat {

// Elements spliced unchanged; none is written as null.
using RawList = std::optional<std::vector<json::Raw>>;

template <class T>
Result<T> recordResult(std::string_view data) {
  return json::decodeText<T>(data);
}

// An empty reply gives null; anything that is not one JSON value fails rather than reaching the UI
// as broken JSON.
Result<json::Raw> rawResult(std::string_view data);

Result<RawList> rawListResult(std::string_view data);

// A list wrapped in an object: {"<key>": [...], ...}. A missing or null member gives none; data that
// is not an object (a bare array) fails.
template <class T>
Result<std::optional<std::vector<T>>> unwrapList(std::string_view data, std::string_view key);

Result<json::Value> objectResult(std::string_view body);

std::size_t countOf(const RawList& list);
template <class T>
std::size_t countOf(const std::optional<std::vector<T>>& list) {
  return list ? list->size() : 0;
}

// ---------------------------------------------------------------- implementation

namespace detail {
// The wrapper member's span; nullopt when missing or when the data is JSON null.
Result<std::optional<std::string_view>> wrapperMember(std::string_view data, std::string_view key);
}  // namespace detail

template <class T>
Result<std::optional<std::vector<T>>> unwrapList(std::string_view data, std::string_view key) {
  auto span = detail::wrapperMember(data, key);
  if (!span) return std::unexpected(span.error());
  if (!*span) return std::optional<std::vector<T>>{};
  auto list = json::decodeText<std::optional<std::vector<T>>>(**span);
  if (!list) return failWrap("field \"" + std::string(key) + "\"", list.error());
  return list;
}

}  // namespace zv::chat
