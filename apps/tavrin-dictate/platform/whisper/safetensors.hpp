// A safetensors file, mapped read-only: its header is parsed and every
// tensor's dtype, shape and byte range checked before any view is handed out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavrin::platform::whisper {

enum class DType { f32, f16, bf16 };

// Bytes of one element (4 or 2), and the name the file gives the dtype.
size_t dtypeBytes(DType dtype);
std::string_view dtypeName(DType dtype);

// One tensor of the file. `data` points into the mapping and is valid while
// the SafeTensors that gave it lives; its byte count is exactly the product
// of the shape times the dtype's size. `data` need not be aligned for the
// dtype: the header chooses the offsets.
struct TensorView {
  std::string name;
  DType dtype = DType::f32;
  std::vector<int64_t> shape;
  const std::byte* data = nullptr;
  size_t bytes = 0;
  uint64_t offset = 0;  // of `data` from the start of the data section
};

// Bounds on what the reader accepts before it looks further.
inline constexpr uint64_t kMaxHeaderBytes = 16 * 1024 * 1024;
inline constexpr size_t kMaxTensors = 4096;
inline constexpr size_t kMaxDims = 8;

// Parses the JSON header (the bytes after the 8-byte length) of a file whose
// data section holds `dataBytes` bytes, into views whose `data` is an offset
// from `dataStart`. An error description when the header is not an object of
// tensors with known dtypes, whole shapes and byte ranges that lie inside the
// data section, match their shape and do not overlap. The views come sorted
// by name; with a null `dataStart` their `data` is null (only `offset` is
// set). Pure: no I/O.
std::variant<std::vector<TensorView>, std::string> parseHeader(std::string_view header,
                                                               const std::byte* dataStart,
                                                               uint64_t dataBytes);

class SafeTensors {
 public:
  // Maps the regular file at `path` read-only (a final symbolic link is
  // followed: hub snapshots are links into blobs) and parses it; an error
  // description names the file and what is wrong. The file must not shrink
  // while mapped: hub files are replaced whole, never rewritten in place.
  static std::variant<std::unique_ptr<SafeTensors>, std::string> open(const std::string& path);

  ~SafeTensors();
  SafeTensors(const SafeTensors&) = delete;
  SafeTensors& operator=(const SafeTensors&) = delete;

  // The tensor of that name, or null.
  const TensorView* find(std::string_view name) const;
  const std::vector<TensorView>& tensors() const { return tensors_; }

 private:
  SafeTensors() = default;
  void* map_ = nullptr;
  size_t mapBytes_ = 0;
  std::vector<TensorView> tensors_;
};

}  // namespace tavrin::platform::whisper
