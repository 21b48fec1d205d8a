/*
 * Finds the width and height written in an image's header without decoding pixels. declared_size
 * reads the first 4096 bytes, recognises the format by its magic bytes and hands over to that
 * format's parser. JPEG and TIFF keep the size at a place the file itself determines, so their
 * parsers read on through the ReadAt callback; the others work on the first bytes alone. The
 * parsers answer nullopt when the bytes they need are not there, and return the numbers as
 * declared, so zero or huge values reach the caller.
 */
#include "imaging/image_size.h"

#include <fcntl.h>

#include <cctype>
#include <filesystem>
#include <string_view>

#include "common/read_at.h"
#include "common/scoped_fd.h"

namespace zorv::imaging {
namespace {

// Reads `n` bytes from `at`, most significant first: 4E 20 gives 20000. The caller must have
// checked that the bytes exist, and `n` may be at most 8.
uint64_t big_endian(std::string_view b, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return v;
}

uint64_t little_endian(std::string_view b, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = n; i-- > 0;) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return v;
}

std::optional<DeclaredSize> png(std::string_view head) {
  if (head.size() < 24 || head.substr(12, 4) != "IHDR") return std::nullopt;
  return DeclaredSize{big_endian(head, 16, 4), big_endian(head, 20, 4)};
}

// Walks the segments up to the first start-of-frame marker.
std::optional<DeclaredSize> jpeg(const ReadAt& read) {
  uint64_t at = 2;
  // A pass that goes on moves at least one byte ahead, and the count bounds the work on a file
  // made of tiny segments or fill bytes.
  for (int segments = 0; segments < 100000; ++segments) {
    const std::string marker = read(at, 4);
    if (marker.size() < 2 || static_cast<uint8_t>(marker[0]) != 0xff) {
      return std::nullopt;
    }
    const uint8_t code = static_cast<uint8_t>(marker[1]);
    if (code == 0xff) {  // fill byte
      ++at;
      continue;
    }
    if (code == 0x01 || (code >= 0xd0 && code <= 0xd7)) {  // no length
      at += 2;
      continue;
    }
    if (code == 0xd9 || code == 0xda || marker.size() < 4) return std::nullopt;
    // C0 to CF start a frame, except C4 (Huffman tables), C8 (reserved) and CC (arithmetic coding
    // conditioning).
    const bool frame = code >= 0xc0 && code <= 0xcf && code != 0xc4 &&
                       code != 0xc8 && code != 0xcc;
    if (frame) {
      // The frame data holds one byte of precision, then the height, then the width, two bytes
      // each.
      const std::string sof = read(at + 4, 5);
      if (sof.size() < 5) return std::nullopt;
      return DeclaredSize{big_endian(sof, 3, 2), big_endian(sof, 1, 2)};
    }
    // The length counts its own two bytes but not the marker's: a length of 4 moves on by 6.
    at += 2 + big_endian(marker, 2, 2);
  }
  return std::nullopt;
}

std::optional<DeclaredSize> bmp(std::string_view head) {
  if (head.size() < 26) return std::nullopt;
  if (little_endian(head, 14, 4) == 12) {  // OS/2 core header
    return DeclaredSize{little_endian(head, 18, 2), little_endian(head, 20, 2)};
  }
  // A negative height marks rows stored top to bottom; the size is its magnitude. The subtraction
  // is done in 64 bits, where even -2147483648 has a positive counterpart.
  const auto height = static_cast<int32_t>(little_endian(head, 22, 4));
  const uint64_t magnitude =
      height < 0 ? uint64_t{0} - static_cast<uint64_t>(height)
                 : static_cast<uint64_t>(height);
  return DeclaredSize{little_endian(head, 18, 4) & 0xffffffffu, magnitude};
}

std::optional<DeclaredSize> webp(std::string_view head) {
  if (head.size() < 30) return std::nullopt;
  const std::string_view chunk = head.substr(12, 4);
  if (chunk == "VP8 ") {
    return DeclaredSize{little_endian(head, 26, 2) & 0x3fff,
                        little_endian(head, 28, 2) & 0x3fff};
  }
  if (chunk == "VP8L") {
    // Two 14-bit fields, each holding the size minus one, so a width of 53 is stored as 52.
    const uint64_t bits = little_endian(head, 21, 4);
    return DeclaredSize{(bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1};
  }
  if (chunk == "VP8X") {
    return DeclaredSize{little_endian(head, 24, 3) + 1,
                        little_endian(head, 27, 3) + 1};
  }
  return std::nullopt;
}

// The first image file directory's ImageWidth and ImageLength.
std::optional<DeclaredSize> tiff(const ReadAt& read, std::string_view head) {
  const bool little = head[0] == 'I';
  auto number = [&](std::string_view b, size_t at, size_t n) {
    return little ? little_endian(b, at, n) : big_endian(b, at, n);
  };
  const uint64_t directory = number(head, 4, 4);
  const std::string count_bytes = read(directory, 2);
  if (count_bytes.size() < 2) return std::nullopt;
  const uint64_t count = number(count_bytes, 0, 2);
  // An entry is 12 bytes: tag, type, count and value. With a 16-bit count this asks for at most
  // 786420 bytes, and a file that ends early just yields fewer entries.
  const std::string entries = read(directory + 2, count * 12);
  std::optional<uint64_t> width, height;
  for (size_t e = 0; e + 12 <= entries.size(); e += 12) {
    const uint64_t tag = number(entries, e, 2);
    const uint64_t type = number(entries, e + 2, 2);
    // A 16-bit value fills the first two of the four value bytes; read as four in a big-endian
    // file, 53 would become 3473408.
    const uint64_t value =
        type == 3 ? number(entries, e + 8, 2) : number(entries, e + 8, 4);
    if (type != 3 && type != 4) continue;
    if (tag == 256) width = value;
    if (tag == 257) height = value;
  }
  if (!width || !height) return std::nullopt;
  return DeclaredSize{*width, *height};
}

// "P6 640 480 255": the two numbers after the magic, comments skipped.
std::optional<DeclaredSize> pnm(std::string_view head) {
  uint64_t numbers[2];
  size_t at = 2;
  for (uint64_t& n : numbers) {
    while (at < head.size() &&
           (std::isspace(static_cast<unsigned char>(head[at])) ||
            head[at] == '#')) {
      if (head[at] == '#') {
        while (at < head.size() && head[at] != '\n') ++at;
      } else {
        ++at;
      }
    }
    const size_t start = at;
    n = 0;
    while (at < head.size() && at - start < 12 &&
           std::isdigit(static_cast<unsigned char>(head[at]))) {
      n = n * 10 + static_cast<uint64_t>(head[at++] - '0');
    }
    if (at == start) return std::nullopt;
  }
  return DeclaredSize{numbers[0], numbers[1]};
}

}  // namespace

std::optional<DeclaredSize> declared_size(const ReadAt& read) {
  const std::string head = read(0, 4096);
  const std::string_view h = head;
  if (h.starts_with("\x89PNG\r\n\x1a\n")) return png(h);
  if (h.starts_with("\xff\xd8")) return jpeg(read);
  if (h.starts_with("BM")) return bmp(h);
  if (h.starts_with("RIFF") && h.substr(8, 4) == "WEBP") return webp(h);
  // The magic contains a zero byte, so its length is given; a plain literal would stop there.
  // tiff() relies on the eight bytes checked here.
  if (h.size() >= 8 && (h.starts_with(std::string_view("II*\0", 4)) ||
                        h.starts_with(std::string_view("MM\0*", 4)))) {
    return tiff(read, h);
  }
  if (h.size() >= 3 && h[0] == 'P' && h[1] >= '1' && h[1] <= '6') return pnm(h);
  if (h.size() >= 12 && h.starts_with("\x59\xa6\x6a\x95")) {
    return DeclaredSize{big_endian(h, 4, 4), big_endian(h, 8, 4)};
  }
  return std::nullopt;
}

std::optional<DeclaredSize> declared_size_of_file(const std::string& path) {
  const ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  const ReadAt read = [&](uint64_t offset, size_t size) {
    std::string out(size, '\0');
    // Shrinks the buffer to the bytes really read, which is how a parser notices the end of the
    // file.
    out.resize(read_at(fd.get(), out.data(), size, offset,
                       "cannot read image", path));
    return out;
  };
  try {
    return declared_size(read);
  } catch (const std::filesystem::filesystem_error&) {
    return std::nullopt;  // a folder, or a read error: the decoder reports it
  }
}

}  // namespace zorv::imaging
