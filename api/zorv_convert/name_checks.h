// Checks of the texts a conversion turns into file names, so that outside
// input cannot change which file is read or written: the file-system calls
// would cut a name at a NUL byte, and a model name is joined to the output
// folder.
#ifndef ZORV_API_ZORV_CONVERT_NAME_CHECKS_H_
#define ZORV_API_ZORV_CONVERT_NAME_CHECKS_H_

#include <string_view>

namespace zorv::api::zorv_convert {

// Throws ValueError naming `key` when `path` holds a NUL byte.
void check_path_text(std::string_view path, std::string_view key);

// A model name must name a file inside the output folder: plain ("net") or
// in a subfolder ("v2/net"). Throws ValueError naming `key` and the name
// when it holds a NUL byte, is absolute, or has a ".." component.
void check_model_name(std::string_view name, std::string_view key);

}  // namespace zorv::api::zorv_convert

#endif  // ZORV_API_ZORV_CONVERT_NAME_CHECKS_H_
