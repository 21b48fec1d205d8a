// check_jpeg: reads a JPEG file through to its end with libjpeg, every
// warning taken as an error. libjpeg itself decodes a truncated or corrupt
// stream to an image with grey or garbled blocks and only prints a line on
// standard error; a caller that wants exact pixels refuses such a file.
#ifndef ZORV_IMAGING_JPEG_CHECK_H_
#define ZORV_IMAGING_JPEG_CHECK_H_

#include <string>

namespace zorv::imaging {

// Returns "" when the file at `path` does not start like a JPEG stream or
// decodes with neither an error nor a warning; otherwise libjpeg's message
// ("Premature end of JPEG file", "Corrupt JPEG data: ..."). The pixels are
// decoded at an eighth of the size, which still reads every coefficient.
std::string check_jpeg(const std::string& path);

}  // namespace zorv::imaging

#endif  // ZORV_IMAGING_JPEG_CHECK_H_
