#include "common/transpose.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/nd_array.h"
#include "common/npy.h"
#include "common/python_test_util.h"
#include "common/scoped_temp_dir.h"

namespace zorv {
namespace {

struct Case {
  std::string shape;  // a Python tuple
  std::vector<size_t> axes;
};

// Shapes that reach each path: the tiled channel moves with ragged tiles
// and batches, unit axes that vanish, axes that merge, the general walk,
// empty and zero-dimensional arrays.
const Case kCases[] = {
    {"(1, 3, 5, 7)", {0, 2, 3, 1}},
    {"(2, 3, 33, 65)", {0, 2, 3, 1}},
    {"(2, 40, 33, 17)", {0, 2, 3, 1}},
    {"(2, 33, 65, 3)", {0, 3, 1, 2}},
    {"(1, 9, 70, 40)", {0, 3, 1, 2}},
    {"(37, 45)", {1, 0}},
    {"(2, 1, 3, 1, 4)", {4, 2, 0, 3, 1}},
    {"(3, 4, 5)", {2, 0, 1}},
    {"(3, 4, 5, 6)", {1, 3, 0, 2}},
    {"(4, 5, 6)", {0, 1, 2}},
    {"(0, 3, 4)", {2, 1, 0}},
    {"()", {}},
};
std::string axes_text(const std::vector<size_t>& axes) {
  std::string out = "(";
  for (size_t a : axes) out += std::to_string(a) + ", ";
  return out + ")";
}

const char* const kTypes[] = {"u1", "i2", "f2", "f4", "i8", "f8", "c16"};

// Every case in every type, transposed by numpy and by us.
TEST(TransposeTest, MatchesNumpy) {
  ScopedTempDir dir;
  std::string script =
      "import sys, numpy as np\n"
      "d = sys.argv[1]\n"
      "def case(name, dt, shape, axes):\n"
      "    n = int(np.prod(shape))\n"
      "    a = (np.arange(n) * 7919 % 1000 - 500).astype(dt).reshape(shape)\n"
      "    np.save(f'{d}/{name}_in.npy', a)\n"
      "    b = a.transpose(axes).copy(order='C')\n"
      "    np.save(f'{d}/{name}_out.npy', b)\n";
  for (size_t i = 0; i < std::size(kCases); ++i) {
    for (const char* type : kTypes) {
      script += "case('" + std::to_string(i) + type + "', '" + type + "', " +
                kCases[i].shape + ", " + axes_text(kCases[i].axes) + ")\n";
    }
  }
  ASSERT_EQ(run_python(dir.path(), script), "");
  for (size_t i = 0; i < std::size(kCases); ++i) {
    for (const char* type : kTypes) {
      const std::string name = std::to_string(i) + type;
      const NdArray in = load_npy(dir.path() / (name + "_in.npy"));
      const NdArray out = load_npy(dir.path() / (name + "_out.npy"));
      EXPECT_EQ(in.transposed(kCases[i].axes), out)
          << kCases[i].shape << " by " << axes_text(kCases[i].axes) << " as "
          << type;
    }
  }
}

// Data that starts at an odd address, as a column-major .npy file's data
// may, moves correctly (and without a misaligned load).
TEST(TransposeTest, MisalignedDataMoves) {
  const std::vector<uint32_t> values = {1, 2, 3, 4, 5, 6};
  std::vector<std::byte> src(values.size() * 4 + 1);
  std::vector<std::byte> dst(values.size() * 4 + 1);
  std::memcpy(src.data() + 1, values.data(), values.size() * 4);
  transpose_bytes(src.data() + 1, {2, 3}, 4, {1, 0}, dst.data() + 1);
  std::vector<uint32_t> got(values.size());
  std::memcpy(got.data(), dst.data() + 1, got.size() * 4);
  EXPECT_EQ(got, (std::vector<uint32_t>{1, 4, 2, 5, 3, 6}));
}

}  // namespace
}  // namespace zorv
