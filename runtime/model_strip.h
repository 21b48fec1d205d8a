// Lean deployment files: a model file holding only what the runtime needs
// to open and run the model with its default options.
#ifndef ZORV_RUNTIME_MODEL_STRIP_H_
#define ZORV_RUNTIME_MODEL_STRIP_H_

#include <filesystem>
#include <vector>

#include "runtime/model_file.h"

namespace zorv::model_file {

// Writes to `out` (as write_model_file does: whole or not at all) the model
// of `source` with only the sections the runtime runs by default. For a
// quantised model that is its int8 graph, which holds its weights: the
// float model and its external data are left out, and their names join
// the header's `stripped` record, so that a reader asking for them is told
// why they are missing. A model without an int8 graph needs every section
// and is written whole. The header is otherwise unchanged. Returns the
// sections left out, with their sizes. Throws what source.section() and
// write_model_file throw.
std::vector<Section> write_stripped_model_file(
    const ModelSource& source, const std::filesystem::path& out);

}  // namespace zorv::model_file

#endif  // ZORV_RUNTIME_MODEL_STRIP_H_
