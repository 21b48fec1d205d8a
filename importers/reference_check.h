// How closely an imported model's outputs must follow the framework's own:
// the import is faithful when, for every output, the largest element
// difference is within kImportTolerance of the reference's largest
// magnitude.
#ifndef ZORV_IMPORTERS_REFERENCE_CHECK_H_
#define ZORV_IMPORTERS_REFERENCE_CHECK_H_

#include "common/nd_array.h"

namespace zorv::importers {

inline constexpr double kImportTolerance = 1e-4;

// max |actual - reference| / max |reference| over the elements (both read
// as real numbers); an all-zero reference divides by 1 instead. Infinity
// when the shapes differ or any difference is NaN.
double relative_difference(const NdArray& actual, const NdArray& reference);

}  // namespace zorv::importers

#endif  // ZORV_IMPORTERS_REFERENCE_CHECK_H_
