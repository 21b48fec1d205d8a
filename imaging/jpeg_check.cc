#include "imaging/jpeg_check.h"

#include <csetjmp>
#include <cstdio>
#include <memory>
#include <vector>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

namespace zorv::imaging {
namespace {

struct ErrorManager {
  jpeg_error_mgr pub;  // first, so that libjpeg's pointer is ours too
  std::jmp_buf back;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void stop(j_common_ptr info) {
  auto* errors = reinterpret_cast<ErrorManager*>(info->err);
  errors->pub.format_message(info, errors->message);
  std::longjmp(errors->back, 1);
}

// Level -1 is a warning (damaged data); higher levels are trace lines.
void on_message(j_common_ptr info, int level) {
  if (level < 0) stop(info);
}

bool starts_like_jpeg(std::FILE* file) {
  unsigned char magic[3] = {};
  const bool jpeg = std::fread(magic, 1, 3, file) == 3 && magic[0] == 0xFF &&
                    magic[1] == 0xD8 && magic[2] == 0xFF;
  std::rewind(file);
  return jpeg;
}

// Decodes `file` to its end; returns false with `errors->message` set at
// the first error or warning. Holds nothing that a longjmp would skip.
bool decode_through(std::FILE* file, jpeg_decompress_struct* info,
                    ErrorManager* errors, std::vector<JSAMPLE>* row) {
  if (setjmp(errors->back)) return false;
  jpeg_stdio_src(info, file);
  jpeg_read_header(info, TRUE);
  info->scale_num = 1;
  info->scale_denom = 8;
  info->dct_method = JDCT_IFAST;
  info->do_fancy_upsampling = FALSE;
  jpeg_start_decompress(info);
  row->resize(size_t{info->output_width} * info->output_components);
  JSAMPROW rows[1] = {row->data()};
  while (info->output_scanline < info->output_height) {
    jpeg_read_scanlines(info, rows, 1);
  }
  jpeg_finish_decompress(info);
  return true;
}

}  // namespace

std::string check_jpeg(const std::string& path) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(
      std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file || !starts_like_jpeg(file.get())) return "";
  jpeg_decompress_struct info;
  ErrorManager errors;
  info.err = jpeg_std_error(&errors.pub);
  errors.pub.error_exit = stop;
  errors.pub.emit_message = on_message;
  std::vector<JSAMPLE> row;
  jpeg_create_decompress(&info);
  const bool sound = decode_through(file.get(), &info, &errors, &row);
  jpeg_destroy_decompress(&info);
  return sound ? "" : errors.message;
}

}  // namespace zorv::imaging
