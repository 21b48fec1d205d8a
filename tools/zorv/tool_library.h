// zorv's own libraries that the program opens on first use (the demo
// generator, the ONNX export, the quantiser), so that it starts as fast as
// a bare program. They lie in zorv/api, beside libzorv_check.so.
#ifndef ZORV_TOOLS_ZORV_TOOL_LIBRARY_H_
#define ZORV_TOOLS_ZORV_TOOL_LIBRARY_H_

namespace zorv::tools {

// The address of `symbol` in zorv's library `name`, opened on first use as
// common/shared_library.h does. Throws zorv::Error naming the library when
// it cannot be opened or lacks `symbol`.
void* tool_library_symbol(const char* name, const char* symbol);

}  // namespace zorv::tools

#endif  // ZORV_TOOLS_ZORV_TOOL_LIBRARY_H_
