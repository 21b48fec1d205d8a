#include "common/npy.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "common/errno_error.h"
#include "common/read_at.h"
#include "common/error.h"
#include "common/replacement_file.h"
#include "common/scoped_fd.h"
#include "common/transpose.h"

namespace zorv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMagic = "\x93NUMPY";
// The data of a written file starts at a multiple of this many bytes.
constexpr size_t kAlign = 64;
// A version 1.0 file keeps its header length in two bytes.
constexpr size_t kMaxHeaderV1 = 0xffff;

[[noreturn]] void fail(std::string_view name, const std::string& what) {
  throw FormatError(std::string(name) + ": " + what);
}

// ---- Element types -------------------------------------------------------

// The type letter of `dtype` in a .npy type string ("<f4" has 'f').
char kind_of(DType dtype) {
  switch (dtype) {
    case DType::kBool: return 'b';
    case DType::kInt8:
    case DType::kInt16:
    case DType::kInt32:
    case DType::kInt64: return 'i';
    case DType::kUInt8:
    case DType::kUInt16:
    case DType::kUInt32:
    case DType::kUInt64: return 'u';
    case DType::kFloat16:
    case DType::kFloat32:
    case DType::kFloat64: return 'f';
    case DType::kComplex64:
    case DType::kComplex128: return 'c';
  }
  return '?';
}

constexpr std::array kAllDTypes = {
    DType::kBool,    DType::kInt8,    DType::kInt16,     DType::kInt32,
    DType::kInt64,   DType::kUInt8,   DType::kUInt16,    DType::kUInt32,
    DType::kUInt64,  DType::kFloat16, DType::kFloat32,   DType::kFloat64,
    DType::kComplex64, DType::kComplex128,
};

// Bytes that swap as one unit: a complex number is two floats.
size_t swap_unit(DType dtype) {
  const size_t size = dtype_size(dtype);
  return kind_of(dtype) == 'c' ? size / 2 : size;
}

void swap_bytes(std::span<std::byte> data, size_t unit) {
  if (unit < 2) return;
  for (size_t i = 0; i + unit <= data.size(); i += unit) {
    std::reverse(data.begin() + i, data.begin() + i + unit);
  }
}

// Booleans are stored as 0 or 1, whatever other non-zero byte a file holds.
void normalise_bools(std::span<std::byte> data) {
  for (std::byte& b : data) b = b != std::byte{0} ? std::byte{1} : std::byte{0};
}

struct ElementType {
  DType dtype;
  bool swapped;  // the file's byte order is not the machine's
};

// Decodes a type string such as "<f4", "|u1", ">c16" or "=i8". The byte
// order mark is optional; '|' and '=' mean the machine's own order.
ElementType element_type(std::string_view descr, std::string_view name) {
  std::string_view rest = descr;
  bool big = std::endian::native == std::endian::big;
  if (!rest.empty() && std::string_view("<>|=").find(rest[0]) != rest.npos) {
    if (rest[0] == '<') big = false;
    if (rest[0] == '>') big = true;
    rest.remove_prefix(1);
  }
  if (!rest.empty() && rest[0] == 'O') {
    fail(name, "object arrays are not supported (type '" +
                   std::string(descr) + "')");
  }
  if (rest.size() >= 2 && rest.size() <= 3 &&
      std::all_of(rest.begin() + 1, rest.end(),
                  [](char c) { return c >= '0' && c <= '9'; })) {
    const size_t size = std::stoul(std::string(rest.substr(1)));
    for (DType t : kAllDTypes) {
      if (kind_of(t) == rest[0] && dtype_size(t) == size) {
        const bool native_big = std::endian::native == std::endian::big;
        return {t, big != native_big && swap_unit(t) > 1};
      }
    }
  }
  fail(name, "unsupported element type '" + std::string(descr) +
                 "'; only booleans and numbers are read");
}

std::string descr_of(DType dtype) {
  const size_t size = dtype_size(dtype);
  std::string descr(1, size == 1 ? '|' : '<');
  descr += kind_of(dtype);
  descr += std::to_string(size);
  return descr;
}

// ---- Header --------------------------------------------------------------

struct Header {
  std::string descr;
  bool fortran_order = false;
  std::vector<int64_t> shape;
};

// Reads the header's Python dict literal, e.g.
//   {'descr': '<f4', 'fortran_order': False, 'shape': (3, 224), }
// with its three keys in any order, spaces and newlines between tokens, an
// optional trailing comma and trailing white space (the padding).
class HeaderParser {
 public:
  HeaderParser(std::string_view text, std::string_view name)
      : text_(text), name_(name) {}

  Header parse() {
    Header header;
    std::vector<std::string> seen;
    skip_space();
    expect('{', "'{'");
    skip_space();
    while (!take('}')) {
      const size_t key_pos = pos_;
      std::string key = string_value("a key");
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
        fail_at(key_pos, "key '" + key + "' given twice");
      }
      skip_space();
      expect(':', "':' after '" + key + "'");
      skip_space();
      if (key == "descr") {
        if (peek('[')) {
          fail_at(pos_, "structured array types are not supported");
        }
        header.descr = string_value("a type string for 'descr'");
      } else if (key == "fortran_order") {
        header.fortran_order = bool_value();
      } else if (key == "shape") {
        header.shape = shape_value();
      } else {
        fail_at(key_pos, "unexpected key '" + key + "'");
      }
      seen.push_back(std::move(key));
      skip_space();
      if (take('}')) break;
      expect(',', "',' or '}'");
      skip_space();
    }
    skip_space();
    if (pos_ != text_.size()) fail_at(pos_, "text after the closing '}'");
    for (const char* key : {"descr", "fortran_order", "shape"}) {
      if (std::find(seen.begin(), seen.end(), key) == seen.end()) {
        fail(name_, ".npy header: missing key '" + std::string(key) + "'");
      }
    }
    return header;
  }

 private:
  [[noreturn]] void fail_at(size_t pos, const std::string& what) const {
    fail(name_, ".npy header, character " + std::to_string(pos + 1) + ": " +
                    what);
  }

  bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  bool take(char c) {
    if (!peek(c)) return false;
    ++pos_;
    return true;
  }

  bool take(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  void expect(char c, const std::string& what) {
    if (!take(c)) fail_at(pos_, "expected " + what);
  }

  void skip_space() {
    while (pos_ < text_.size() &&
           std::string_view(" \t\r\n").find(text_[pos_]) != text_.npos) {
      ++pos_;
    }
  }

  // A quoted text without escapes: 'abc' or "abc".
  std::string string_value(const std::string& what) {
    if (!peek('\'') && !peek('"')) fail_at(pos_, "expected " + what);
    const char quote = text_[pos_];
    const size_t start = ++pos_;
    while (pos_ < text_.size() && text_[pos_] != quote) {
      if (text_[pos_] == '\\' || text_[pos_] == '\n') {
        fail_at(pos_, "unsupported character in a quoted text");
      }
      ++pos_;
    }
    if (pos_ == text_.size()) fail_at(start - 1, "unterminated quoted text");
    return std::string(text_.substr(start, pos_++ - start));
  }

  bool bool_value() {
    if (take(std::string_view("True"))) return true;
    if (take(std::string_view("False"))) return false;
    fail_at(pos_, "expected True or False for 'fortran_order'");
  }

  // A tuple of dimensions: (), (3,), (2, 3) or (2, 3,).
  std::vector<int64_t> shape_value() {
    std::vector<int64_t> shape;
    const size_t start = pos_;
    expect('(', "a tuple for 'shape'");
    skip_space();
    while (!take(')')) {
      shape.push_back(dimension());
      skip_space();
      if (take(')')) {
        if (shape.size() == 1) {
          fail_at(start, "'shape' of one dimension must read (n,)");
        }
        break;
      }
      expect(',', "',' or ')' in 'shape'");
      skip_space();
    }
    return shape;
  }

  // A non-negative decimal integer; files from old writers may end it in L.
  int64_t dimension() {
    const size_t start = pos_;
    const bool negative = take('-');
    const size_t digits = pos_;
    uint64_t value = 0;
    bool too_large = false;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      const uint64_t digit = static_cast<uint64_t>(text_[pos_++] - '0');
      const uint64_t max = std::numeric_limits<int64_t>::max();
      if (value > (max - digit) / 10) too_large = true;
      value = too_large ? value : value * 10 + digit;
    }
    if (pos_ == digits) fail_at(start, "expected a dimension in 'shape'");
    const std::string text(text_.substr(start, pos_ - start));
    take('L');
    if (negative && value != 0) {
      fail_at(start, "negative dimension " + text + " in 'shape'");
    }
    if (too_large) fail_at(start, "dimension " + text + " is too large");
    return static_cast<int64_t>(value);
  }

  std::string_view text_;
  std::string_view name_;
  size_t pos_ = 0;
};

// Where the header text lies: it starts at `start` and is `length` bytes
// long; the data follows it.
struct Prelude {
  size_t start;
  size_t length;
};

// Reads the magic string, the version and the header length from `head`,
// the first bytes (at least 12 when the file has them) of a file of
// `file_size` bytes, checking the header length against the file's size.
Prelude read_prelude(std::string_view head, size_t file_size,
                     std::string_view name) {
  if (!head.starts_with(kMagic)) fail(name, "not a .npy file (bad magic)");
  const std::string truncated =
      "truncated .npy file (" + std::to_string(file_size) + " bytes)";
  if (head.size() < kMagic.size() + 2) fail(name, truncated);
  const auto major = static_cast<unsigned char>(head[kMagic.size()]);
  const auto minor = static_cast<unsigned char>(head[kMagic.size() + 1]);
  if (major < 1 || major > 3 || minor != 0) {
    fail(name, "unsupported .npy version " + std::to_string(major) + "." +
                   std::to_string(minor));
  }
  const size_t length_bytes = major == 1 ? 2 : 4;
  const size_t start = kMagic.size() + 2 + length_bytes;
  if (head.size() < start) fail(name, truncated);
  size_t length = 0;
  for (size_t i = length_bytes; i-- > 0;) {
    length = length << 8 |
             static_cast<unsigned char>(head[kMagic.size() + 2 + i]);
  }
  if (length > file_size - start) {
    fail(name, "header of " + std::to_string(length) +
                   " bytes runs past the end of the file (" +
                   std::to_string(file_size) + " bytes)");
  }
  return {start, length};
}

// What the header describes, checked against the `data_bytes` that follow
// it before anything is allocated.
struct Layout {
  ElementType type;
  Header header;
  size_t data_bytes;
};

Layout read_layout(std::string_view header_text, size_t data_bytes,
                   std::string_view name) {
  Header header = HeaderParser(header_text, name).parse();
  const ElementType type = element_type(header.descr, name);
  const std::string described = "shape " +
                                shape_text(header.shape, ShapeForm::kTuple) +
                                " of " + std::string(dtype_name(type.dtype));
  const std::optional<size_t> size = byte_size(type.dtype, header.shape);
  if (!size) fail(name, described + " is too large");
  if (*size != data_bytes) {
    fail(name, described + " needs " + std::to_string(*size) +
                   " bytes of data, but the file holds " +
                   std::to_string(data_bytes));
  }
  return {type, std::move(header), data_bytes};
}

// How the file's data moves to the array: the stored (row-major) shape
// and the permutation that turns it into the result. Column-major data of
// shape (a, b, c) is row-major data of (c, b, a); reversing the axes gives
// back the logical array, and `axes` (empty for none) then permutes that.
struct Move {
  std::vector<int64_t> stored;
  std::vector<size_t> perm;
  std::vector<int64_t> result;
  bool in_place;  // the data lands unchanged
};

Move plan_move(const Layout& layout, const std::vector<size_t>& axes) {
  const std::vector<int64_t>& shape = layout.header.shape;
  const size_t n = shape.size();
  Move move;
  move.stored = shape;
  if (layout.header.fortran_order) {
    std::reverse(move.stored.begin(), move.stored.end());
  }
  for (size_t k = 0; k < n; ++k) {
    const size_t logical = axes.empty() ? k : axes[k];
    move.perm.push_back(layout.header.fortran_order ? n - 1 - logical
                                                    : logical);
    move.result.push_back(shape[logical]);
  }
  move.in_place = !moves_data(move.stored, move.perm);
  return move;
}

// Brings data read as it is stored to the machine's byte order and to
// booleans of 0 and 1, in place.
void to_native(const Layout& layout, NdArray& array) {
  if (layout.type.swapped) swap_bytes(array.bytes(), swap_unit(array.dtype()));
  if (array.dtype() == DType::kBool) normalise_bools(array.bytes());
}

// The array of `layout` whose data is `stored`, moved as `move` says.
NdArray decode(const Layout& layout, const Move& move, const std::byte* stored) {
  NdArray array = NdArray::for_overwrite(layout.type.dtype, move.result);
  transpose_bytes(stored, move.stored, dtype_size(layout.type.dtype),
                  move.perm, array.bytes().data());
  to_native(layout, array);
  return array;
}

// The permutation `axes_for` asks for an array of the layout's number of
// dimensions; an empty list keeps the axes.
std::vector<size_t> wanted_axes(const Layout& layout, const NpyAxes& axes_for,
                                std::string_view name) {
  if (!axes_for) return {};
  const size_t n = layout.header.shape.size();
  std::vector<size_t> axes = axes_for(n);
  if (axes.empty()) return axes;
  std::vector<bool> seen(n, false);
  bool permutation = axes.size() == n;
  for (size_t a : axes) {
    if (!permutation || a >= n || seen[a]) {
      permutation = false;
      break;
    }
    seen[a] = true;
  }
  if (!permutation) {
    fail(name, "the axes asked for are not a permutation of the array's " +
                   std::to_string(n) + " axes");
  }
  return axes;
}

// ---- Files ---------------------------------------------------------------

constexpr const char kCannotRead[] = "cannot read .npy file";

// The whole content of a file that is not a regular one, read until its end.
std::string read_stream(int fd, const fs::path& file) {
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_errno(kCannotRead, file);
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

// A read-only mapping of a whole file, removed when it goes out of scope.
class Mapping {
 public:
  Mapping(int fd, size_t size) : size_(size) {
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<const std::byte*>(p);
  }
  ~Mapping() {
    if (data_ != nullptr) ::munmap(const_cast<std::byte*>(data_), size_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  const std::byte* data() const { return data_; }

 private:
  const std::byte* data_;
  size_t size_;
};

// Reads a regular file of `file_size` bytes: the header first, then the
// data straight into the array when it lands unchanged, or through a
// mapping of the file into its final order.
NdArray load_regular(int fd, size_t file_size, const fs::path& file,
                     std::string_view name, const NpyAxes& axes_for,
                     const NpyHeaderCheck& check) {
  std::array<std::byte, 12> head_bytes;
  const size_t head_size =
      read_at(fd, head_bytes.data(), head_bytes.size(), 0, kCannotRead, file);
  const std::string_view head(reinterpret_cast<const char*>(head_bytes.data()),
                              head_size);
  const Prelude prelude = read_prelude(head, file_size, name);
  std::string header_text(prelude.length, '\0');
  const size_t data_start = prelude.start + prelude.length;
  if (read_at(fd, header_text.data(), prelude.length, prelude.start,
              kCannotRead, file) != prelude.length) {
    fail(name, "truncated .npy file while reading its header");
  }
  const Layout layout =
      read_layout(header_text, file_size - data_start, name);
  if (check) check(layout.type.dtype, layout.header.shape);
  const Move move = plan_move(layout, wanted_axes(layout, axes_for, name));
  if (!move.in_place) {
    const Mapping mapping(fd, file_size);
    if (mapping.data() != nullptr) {
      return decode(layout, move, mapping.data() + data_start);
    }
    std::vector<std::byte> stored(layout.data_bytes);
    if (read_at(fd, stored.data(), stored.size(), data_start, kCannotRead,
                file) != stored.size()) {
      fail(name, "file shrank while it was read");
    }
    return decode(layout, move, stored.data());
  }
  NdArray array = NdArray::for_overwrite(layout.type.dtype, move.result);
  if (read_at(fd, array.bytes().data(), layout.data_bytes, data_start,
              kCannotRead, file) != layout.data_bytes) {
    fail(name, "file shrank while it was read");
  }
  to_native(layout, array);
  return array;
}

// The header of `array`'s .npy file: magic string, version, header length
// and the dict, padded so that the data starts at a multiple of kAlign.
std::string npy_header(const NdArray& array) {
  const std::string dict = "{'descr': '" + descr_of(array.dtype()) +
                           "', 'fortran_order': False, 'shape': " +
                           shape_text(array.shape(), ShapeForm::kTuple) + ", }";
  auto padded_length = [&](size_t length_bytes) {
    const size_t used = kMagic.size() + 2 + length_bytes + dict.size() + 1;
    return dict.size() + (kAlign - used % kAlign) % kAlign + 1;
  };
  size_t length = padded_length(2);
  const unsigned char major = length <= kMaxHeaderV1 ? 1 : 2;
  if (major == 2) length = padded_length(4);
  const size_t length_bytes = major == 1 ? 2 : 4;

  std::string out(kMagic);
  out += static_cast<char>(major);
  out += '\0';
  for (size_t i = 0; i < length_bytes; ++i) {
    out += static_cast<char>((length >> (8 * i)) & 0xff);
  }
  out += dict;
  out.append(length - dict.size() - 1, ' ');
  out += '\n';
  return out;
}

// True when `array`'s bytes are written as they are: little-endian data
// other than booleans, which are written as 0 or 1 whatever they hold.
bool written_as_is(const NdArray& array) {
  return std::endian::native == std::endian::little &&
         array.dtype() != DType::kBool;
}

// `data`, a part of `array`'s bytes starting at an element boundary, as it
// is written to a file.
void to_file_order(const NdArray& array, std::span<std::byte> data) {
  if (std::endian::native == std::endian::big) {
    swap_bytes(data, swap_unit(array.dtype()));
  }
  if (array.dtype() == DType::kBool) normalise_bools(data);
}

std::string_view as_text(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The array of the whole .npy file `bytes`, its axes permuted as
// `axes_for` asks.
NdArray parse_whole(std::string_view bytes, std::string_view name,
                    const NpyAxes& axes_for, const NpyHeaderCheck& check) {
  const Prelude prelude = read_prelude(bytes, bytes.size(), name);
  const size_t data_start = prelude.start + prelude.length;
  const Layout layout = read_layout(bytes.substr(prelude.start, prelude.length),
                                    bytes.size() - data_start, name);
  if (check) check(layout.type.dtype, layout.header.shape);
  return decode(layout, plan_move(layout, wanted_axes(layout, axes_for, name)),
                reinterpret_cast<const std::byte*>(bytes.data()) + data_start);
}

}  // namespace

NdArray parse_npy(std::string_view bytes, std::string_view name) {
  return parse_whole(bytes, name, nullptr, nullptr);
}

NdArray load_npy(const fs::path& file) { return load_npy(file, nullptr); }

NdArray load_npy(const fs::path& file, const NpyAxes& axes_for) {
  return load_npy(file, axes_for, nullptr);
}

NdArray load_npy(const fs::path& file, const NpyAxes& axes_for,
                 const NpyHeaderCheck& check) {
  const ScopedFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw_errno("cannot open .npy file", file);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_errno(kCannotRead, file);
  if (S_ISREG(st.st_mode)) {
    return load_regular(fd.get(), static_cast<size_t>(st.st_size), file,
                        file.string(), axes_for, check);
  }
  return parse_whole(read_stream(fd.get(), file), file.string(), axes_for,
                     check);
}

std::string npy_bytes(const NdArray& array) {
  std::string out = npy_header(array);
  const size_t data_start = out.size();
  out += as_text(array.bytes());
  to_file_order(array, std::span(reinterpret_cast<std::byte*>(out.data()),
                                 out.size())
                           .subspan(data_start));
  return out;
}

void save_npy(const fs::path& file, const NdArray& array) {
  save_npy(file, array, SaveNpyOptions{});
}

void save_npy(const fs::path& file, const NdArray& array,
              const SaveNpyOptions& options) {
  ReplacementFile out(file, ".npy file");
  out.write(npy_header(array));
  const std::span<const std::byte> data = array.bytes();
  if (written_as_is(array)) {
    out.write(as_text(data));
  } else {
    // Converted a piece at a time, in whole elements.
    constexpr size_t kChunk = size_t{1} << 20;
    std::vector<std::byte> chunk;
    for (size_t at = 0; at < data.size(); at += kChunk) {
      const auto piece = data.subspan(at, std::min(kChunk, data.size() - at));
      chunk.assign(piece.begin(), piece.end());
      to_file_order(array, chunk);
      out.write(as_text(chunk));
    }
  }
  out.commit(options.sync ? ReplacementFile::Sync::kYes
                         : ReplacementFile::Sync::kNo);
}

}  // namespace zorv
