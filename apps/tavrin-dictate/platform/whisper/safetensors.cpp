/*
 * Maps a safetensors file read-only and turns its JSON header into a list of typed views into the
 * mapping. Opening checks the file and its 8-byte length prefix, then has the header parsed, where
 * each tensor's type, shape and byte range must agree with one another and with the size of the
 * data section. The views are checked for overlap while ordered by offset, then sorted by name,
 * the order lookup by binary search depends on. They hold pointers into the mapping, so their data
 * lasts only as long as the object that owns it. Failures come back as messages, not exceptions.
 */
#include "platform/whisper/safetensors.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/whisper/bounded_json.hpp"

namespace tavrin::platform::whisper {

size_t dtypeBytes(DType dtype) {
  // Anything but f32 counts as two bytes, so a type of another width needs its own case here.
  return dtype == DType::f32 ? 4 : 2;
}

std::string_view dtypeName(DType dtype) {
  switch (dtype) {
    case DType::f32:
      return "F32";
    case DType::f16:
      return "F16";
    case DType::bf16:
      return "BF16";
  }
  return "?";
}

namespace {

using nlohmann::json;

// A safetensors header is an object of objects holding short arrays.
constexpr int kMaxDepth = 3;

// The dump is plain ASCII, and its replace handler substitutes invalid UTF-8, where the default
// strict one would throw.
std::string shown(std::string_view name) {
  // Names come from the file: shown as JSON strings, so that control bytes
  // and quotes cannot garble the message.
  return json(std::string(name)).dump(-1, ' ', true, json::error_handler_t::replace);
}

// A non-negative integer of the header, or none (floats, negative numbers,
// anything else).
std::optional<uint64_t> unsignedOf(const json& value) {
  if (value.is_number_unsigned())
    return value.get<uint64_t>();
  if (value.is_number_integer() && value.get<int64_t>() >= 0)
    return static_cast<uint64_t>(value.get<int64_t>());
  return std::nullopt;
}

std::variant<TensorView, std::string> parseTensor(const std::string& name, const json& entry,
                                                  const std::byte* dataStart, uint64_t dataBytes) {
  const std::string where = "tensor " + shown(name);
  if (!entry.is_object())
    return where + " is not an object";
  // Unknown fields are refused, not ignored, so a header that says more than this parser
  // understands is not half read.
  for (const auto& [key, value] : entry.items()) {
    (void)value;
    if (key != "dtype" && key != "shape" && key != "data_offsets")
      return where + " has an unknown field " + shown(key);
  }
  const auto dtype = entry.find("dtype");
  const auto shape = entry.find("shape");
  const auto offsets = entry.find("data_offsets");
  if (dtype == entry.end() || shape == entry.end() || offsets == entry.end())
    return where + " lacks one of dtype, shape and data_offsets";

  TensorView view;
  view.name = name;
  if (!dtype->is_string())
    return where + ": dtype is not a string";
  const std::string& type = dtype->get_ref<const std::string&>();
  if (type == "F32")
    view.dtype = DType::f32;
  else if (type == "F16")
    view.dtype = DType::f16;
  else if (type == "BF16")
    view.dtype = DType::bf16;
  else
    return where + ": dtype " + shown(type) + " is not supported (F32, F16 or BF16)";

  if (!shape->is_array())
    return where + ": shape is not an array";
  if (shape->size() > kMaxDims)
    return where + ": shape has " + std::to_string(shape->size()) + " dimensions, more than " +
           std::to_string(kMaxDims);
  // Starting at 1 gives a scalar, of shape [], one element, so 4 bytes as F32. A dimension of 0
  // makes the product 0: an empty tensor, which is accepted with begin equal to end.
  uint64_t elements = 1;
  for (const json& dim : *shape) {
    const std::optional<uint64_t> size = unsignedOf(dim);
    // The bound is that of int64_t, in which the shape is stored.
    if (!size || *size > static_cast<uint64_t>(INT64_MAX))
      return where + ": shape holds " + dim.dump() + ", not a non-negative integer";
    // Without this check two dimensions of 2^32 would wrap to 0 elements and pass as an empty
    // tensor.
    if (__builtin_mul_overflow(elements, *size, &elements))
      return where + ": shape " + shape->dump() + " overflows";
    view.shape.push_back(static_cast<int64_t>(*size));
  }
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(elements, static_cast<uint64_t>(dtypeBytes(view.dtype)), &bytes))
    return where + ": shape " + shape->dump() + " overflows";

  if (!offsets->is_array() || offsets->size() != 2)
    return where + ": data_offsets is not a pair [begin, end]";
  const std::optional<uint64_t> begin = unsignedOf((*offsets)[0]);
  const std::optional<uint64_t> end = unsignedOf((*offsets)[1]);
  if (!begin || !end)
    return where + ": data_offsets " + offsets->dump() + " are not non-negative integers";
  // Offsets count from the start of the data section. Ruling out begin > end first keeps the
  // subtraction below from wrapping.
  if (*begin > *end || *end > dataBytes)
    return where + ": data_offsets " + offsets->dump() + " lie outside the data section of " +
           std::to_string(dataBytes) + " bytes";
  // The range must fit exactly: F16 of shape [2, 3] needs 12 bytes, so [8, 20] passes and [8, 24]
  // does not.
  if (*end - *begin != bytes)
    return where + ": data_offsets " + offsets->dump() + " hold " + std::to_string(*end - *begin) +
           " bytes, its shape " + shape->dump() + " needs " + std::to_string(bytes);
  // Can only hold where size_t is narrower than 64 bits.
  if (bytes > SIZE_MAX)
    return where + " is too large";
  view.bytes = static_cast<size_t>(bytes);
  // With a null dataStart a header can be parsed and checked without its data; the views then have
  // no data pointer.
  view.data = dataStart == nullptr ? nullptr : dataStart + *begin;
  view.offset = *begin;
  return view;
}

}  // namespace

std::variant<std::vector<TensorView>, std::string> parseHeader(std::string_view header,
                                                               const std::byte* dataStart,
                                                               uint64_t dataBytes) {
  if (header.size() > kMaxHeaderBytes)
    return "header of " + std::to_string(header.size()) + " bytes, more than " +
           std::to_string(kMaxHeaderBytes);
  auto parsed = parseBoundedJson(header, kMaxDepth);
  if (auto* error = std::get_if<std::string>(&parsed))
    return "header is " + *error;
  const json& root = std::get<json>(parsed);
  if (!root.is_object())
    return std::string("header is not a JSON object");
  // `__metadata__` is not a tensor and does not count towards the limit; count() gives 1 or 0 for
  // it.
  const size_t count = root.size() - root.count("__metadata__");
  if (count > kMaxTensors)
    return "header lists " + std::to_string(count) + " tensors, more than " +
           std::to_string(kMaxTensors);

  std::vector<TensorView> tensors;
  tensors.reserve(root.size());
  for (const auto& [name, entry] : root.items()) {
    if (name == "__metadata__") {
      if (!entry.is_object())
        return std::string("__metadata__ is not an object");
      for (const auto& [key, value] : entry.items())
        if (!value.is_string())
          return "__metadata__ entry " + shown(key) + " is not a string";
      continue;
    }
    auto tensor = parseTensor(name, entry, dataStart, dataBytes);
    if (auto* error = std::get_if<std::string>(&tensor))
      return std::move(*error);
    tensors.push_back(std::move(std::get<TensorView>(tensor)));
  }

  // No byte belongs to two tensors (empty tensors hold none).
  std::vector<const TensorView*> byOffset;
  // Holds pointers into `tensors`, so that vector must not grow or be reordered until the overlap
  // check is done.
  byOffset.reserve(tensors.size());
  for (const TensorView& tensor : tensors)
    if (tensor.bytes != 0)
      byOffset.push_back(&tensor);
  std::sort(byOffset.begin(), byOffset.end(),
            [](const TensorView* a, const TensorView* b) { return a->offset < b->offset; });
  // Once sorted, comparing neighbours is enough. Ranges [0, 8) and [4, 12) clash since 4 < 0 + 8;
  // [0, 8) and [8, 12) pass, as does a gap between two. The sum cannot wrap, because parseTensor()
  // kept each end within dataBytes.
  for (size_t i = 1; i < byOffset.size(); ++i)
    if (byOffset[i]->offset < byOffset[i - 1]->offset + byOffset[i - 1]->bytes)
      return "tensors " + shown(byOffset[i - 1]->name) + " and " + shown(byOffset[i]->name) +
             " overlap";

  // Comes last, as it moves the elements byOffset points to. find() needs this order.
  std::sort(tensors.begin(), tensors.end(),
            [](const TensorView& a, const TensorView& b) { return a.name < b.name; });
  return tensors;
}

std::variant<std::unique_ptr<SafeTensors>, std::string> SafeTensors::open(const std::string& path) {
  const std::string where = path + ": ";
  // Not blocking: a file that is no regular file is refused, not waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0)
    return where + std::strerror(errno);
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    // Saved first, because close() may change errno.
    const int error = errno;
    close(fd);
    return where + std::strerror(error);
  }
  if (!S_ISREG(info.st_mode)) {
    close(fd);
    return where + "not a regular file";
  }
  // Also keeps `fileBytes - 8` below from wrapping, and spares mmap a length of 0, which it
  // rejects.
  if (info.st_size < 8) {
    close(fd);
    return where + "shorter than the 8-byte header length (" + std::to_string(info.st_size) +
           " bytes)";
  }
  if (static_cast<unsigned long long>(info.st_size) > SIZE_MAX) {
    close(fd);
    return where + "too large to map";
  }
  const size_t fileBytes = static_cast<size_t>(info.st_size);
  void* map = mmap(nullptr, fileBytes, PROT_READ, MAP_PRIVATE, fd, 0);
  const int mapError = errno;
  // The mapping stays valid without the descriptor, so it is closed here once for both outcomes.
  close(fd);
  if (map == MAP_FAILED)
    return where + "cannot be mapped: " + std::strerror(mapError);

  // From here on the object owns the mapping, so each error return below unmaps it through the
  // destructor.
  std::unique_ptr<SafeTensors> file(new SafeTensors());
  file->map_ = map;
  file->mapBytes_ = fileBytes;
  const auto* bytes = static_cast<const std::byte*>(map);
  uint64_t headerBytes = 0;
  // The length is little-endian; building it from the last byte down works on any host. Bytes 10
  // 01 in hex followed by six zeros give 0x110, or 272.
  for (int i = 7; i >= 0; --i)
    headerBytes = (headerBytes << 8) | std::to_integer<uint64_t>(bytes[i]);
  if (headerBytes > kMaxHeaderBytes)
    return where + "header length " + std::to_string(headerBytes) + " is more than " +
           std::to_string(kMaxHeaderBytes);
  if (headerBytes > fileBytes - 8)
    return where + "header length " + std::to_string(headerBytes) + " runs past the end of the " +
           std::to_string(fileBytes) + "-byte file";
  // With a 272-byte header in a 1000-byte file, the data starts at byte 280 and has 720 bytes.
  const std::byte* dataStart = bytes + 8 + headerBytes;
  auto parsed = parseHeader(
      std::string_view(reinterpret_cast<const char*>(bytes + 8), static_cast<size_t>(headerBytes)),
      dataStart, fileBytes - 8 - headerBytes);
  if (auto* error = std::get_if<std::string>(&parsed))
    return where + *error;
  file->tensors_ = std::move(std::get<std::vector<TensorView>>(parsed));
  return file;
}

SafeTensors::~SafeTensors() {
  if (map_ != nullptr)
    munmap(map_, mapBytes_);
}

const TensorView* SafeTensors::find(std::string_view name) const {
  const auto it = std::lower_bound(
      tensors_.begin(), tensors_.end(), name,
      [](const TensorView& tensor, std::string_view key) { return tensor.name < key; });
  // lower_bound gives the first name not less than the key, which may be a different one or the
  // end, so equality is checked.
  if (it == tensors_.end() || it->name != name)
    return nullptr;
  // Points into tensors_, so it is valid only while this object lives.
  return &*it;
}

}  // namespace tavrin::platform::whisper
