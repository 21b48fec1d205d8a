/*
 * Opens zorv's libraries by full path, using the address of check::split_input_list to find the
 * folder they lie in.
 */
#include "tools/zorv/tool_library.h"

#include "common/shared_library.h"
#include "tools/zorv/tensor_files.h"

namespace zorv::tools {

void* tool_library_symbol(const char* name, const char* symbol) {
  return library_symbol(
      folder_of(reinterpret_cast<const void*>(&check::split_input_list)) /
          name,
      symbol);
}

}  // namespace zorv::tools
