/*
 * Checks the .npy reader and writer against numpy itself and against files built byte by byte. For
 * the numpy half, a Python script writes one file per entry of a case table, once for the suite;
 * the tests load those files, load them again with permuted axes, and save them for a second
 * script to compare. Because those arrays follow a counting pattern, the expected values come from
 * the element index alone. The remaining tests need no Python: they feed crafted bytes, pipes and
 * folders to the same functions and compare format errors as whole strings, so rewording a message
 * fails them.
 */
#include "common/npy.h"

#include <unistd.h>

#include <complex>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/python_test_util.h"
#include "common/scoped_fd.h"
#include "common/scoped_temp_dir.h"

namespace zorv {
namespace {

namespace fs = std::filesystem;

// .npy bytes holding `dict` as the header, padded and ended with a newline
// so that the data starts at a multiple of 64 bytes.
std::string npy_file(std::string_view dict, std::string_view data = "",
                     int major = 1) {
  // The width of the length field decides where the header text starts, at byte 10 for version 1
  // and byte 12 otherwise, so the padding has to count it.
  const size_t length_bytes = major == 1 ? 2 : 4;
  // A 57-character dict in version 1 gives 8 + 2 + 57 + 1 = 68, so 60 spaces are added to reach
  // 128; the stored header length is then 118, newline included.
  std::string header(dict);
  while ((8 + length_bytes + header.size() + 1) % 64 != 0) header += ' ';
  header += '\n';
  std::string out = "\x93NUMPY";
  out += static_cast<char>(major);
  // The minor version is appended as a character because a string literal holding only a zero byte
  // would append nothing.
  out += '\0';
  // The length goes out least significant byte first: 118 becomes 0x76 0x00 in version 1.
  for (size_t i = 0; i < length_bytes; ++i) {
    out += static_cast<char>((header.size() >> (8 * i)) & 0xff);
  }
  // The data is not compared with the shape in `dict`, which lets tests build files whose sizes
  // disagree.
  return out + header + std::string(data);
}

// Arrays that numpy writes: element i of the logical (row-major) array is
// i, or i % 2 for booleans, or i - i*j for complex numbers.
constexpr const char* kNumpyPrelude = R"(
import os, sys
import numpy as np
d = sys.argv[1]
def a(dt, shape, order='C'):
    dt = np.dtype(dt)
    v = np.arange(int(np.prod(shape)))
    if dt.kind == 'b': v = v % 2
    if dt.kind == 'c': v = v - 1j * v
    return np.array(v.reshape(shape), dtype=dt, order=order)
def save(name, array, version=None):
    with open(os.path.join(d, name + '.npy'), 'wb') as f:
        np.lib.format.write_array(f, array, version=version)
)";

// One array for numpy to write and what loading it must give. `name` is the file's stem, the label
// in failures and text inside single quotes in Python, so it must be unique and hold no quote.
// `array` is evaluated where the prelude's a() is defined.
struct NumpyCase {
  std::string name;
  std::string array;    // Python expression
  std::string version;  // Python expression for write_array
  DType dtype;
  std::vector<int64_t> shape;
};

std::vector<NumpyCase> numpy_cases() {
  // The codes leave out the byte order, which is added for each case. DType carries none, so the
  // little-endian and big-endian files of a type expect the same value.
  const std::pair<const char*, DType> types[] = {
      {"b1", DType::kBool},       {"i1", DType::kInt8},
      {"i2", DType::kInt16},      {"i4", DType::kInt32},
      {"i8", DType::kInt64},      {"u1", DType::kUInt8},
      {"u2", DType::kUInt16},     {"u4", DType::kUInt32},
      {"u8", DType::kUInt64},     {"f2", DType::kFloat16},
      {"f4", DType::kFloat32},    {"f8", DType::kFloat64},
      {"c8", DType::kComplex64},  {"c16", DType::kComplex128},
  };
  std::vector<NumpyCase> cases;
  for (const auto& [code, dtype] : types) {
    cases.push_back({std::string("le_") + code,
                     std::string("a('<") + code + "', (2, 3))", "None", dtype,
                     {2, 3}});
    cases.push_back({std::string("be_") + code,
                     std::string("a('>") + code + "', (2, 3))", "None", dtype,
                     {2, 3}});
  }
  // These cases vary layout, format version and rank. A shape of () still holds one element, since
  // numpy's product of no dimensions is 1, while a shape with a zero holds none.
  const std::vector<NumpyCase> more = {
      {"fortran_2d", "a('<f4', (2, 3), 'F')", "None", DType::kFloat32, {2, 3}},
      {"fortran_3d_be", "a('>i2', (2, 3, 4), 'F')", "None", DType::kInt16,
       {2, 3, 4}},
      {"fortran_with_ones", "a('<i4', (2, 1, 3, 1), 'F')", "None",
       DType::kInt32, {2, 1, 3, 1}},
      {"fortran_c16", "a('<c16', (3, 2), 'F')", "None", DType::kComplex128,
       {3, 2}},
      {"version_2", "a('<u2', (1, 3, 2, 2))", "(2, 0)", DType::kUInt16,
       {1, 3, 2, 2}},
      {"version_3", "a('>f8', (4,))", "(3, 0)", DType::kFloat64, {4}},
      {"version_2_fortran", "a('<i8', (3, 2), 'F')", "(2, 0)", DType::kInt64,
       {3, 2}},
      {"zero_d", "a('<i4', ())", "None", DType::kInt32, {}},
      {"zero_d_c8", "a('>c8', ())", "None", DType::kComplex64, {}},
      {"empty_1d", "a('<f4', (0,))", "None", DType::kFloat32, {0}},
      {"empty_3d_fortran", "a('<f4', (2, 0, 3), 'F')", "None",
       DType::kFloat32, {2, 0, 3}},
      {"one_d", "a('|u1', (5,))", "None", DType::kUInt8, {5}},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  return cases;
}

// Checks that `a` holds the pattern of kNumpyPrelude's arrays.
void expect_counting(const NdArray& a, const std::string& label) {
  // An array of no elements passes without any comparison, so callers have to check the shape
  // themselves.
  for (size_t i = 0; i < a.size(); ++i) {
    const double v = static_cast<double>(i);
    switch (a.dtype()) {
      case DType::kBool:
        EXPECT_EQ(a.at<bool>(i), i % 2 == 1) << label << " [" << i << "]";
        break;
      case DType::kComplex64:
        // The imaginary part is the negated index: element 3 is 3-3i. Element 0 matches whatever
        // the sign of its zero, as -0.0 equals 0.0.
        EXPECT_EQ(a.at<std::complex<float>>(i), std::complex<float>(v, -v))
            << label << " [" << i << "]";
        break;
      case DType::kComplex128:
        EXPECT_EQ(a.at<std::complex<double>>(i), std::complex<double>(v, -v))
            << label << " [" << i << "]";
        break;
      default:
        // The largest case has 24 elements, so values stop at 23 and are exact in every type of
        // the table, float16 and int8 included. A new case must keep its counts within its type's
        // range.
        EXPECT_EQ(a.real_at(i), v) << label << " [" << i << "]";
    }
  }
}

// Shares one folder of numpy's files among the tests. The state is static because googletest
// builds a new fixture object for each test; tests only read the folder and write their own files
// elsewhere.
class NpyNumpyTest : public ::testing::Test {
 protected:
  // numpy writes every case once for the whole suite.
  static void SetUpTestSuite() {
    dir_ = new ScopedTempDir();
    std::string script = kNumpyPrelude;
    for (const NumpyCase& c : numpy_cases()) {
      // The table entry le_i2 becomes the script line save('le_i2', a('<i2', (2, 3)), None). A
      // version of None leaves the choice of format version to numpy.
      script += "save('" + c.name + "', " + c.array + ", " + c.version + ")\n";
    }
    // The output is kept instead of being checked here, so that SetUp can compare it before each
    // test.
    numpy_output_ = new std::string(run_python(dir_->path(), script));
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete numpy_output_;
  }
  // The script prints nothing when it works. A fatal failure here skips the test body, so a broken
  // Python setup shows its output and not a series of missing files.
  void SetUp() override { ASSERT_EQ(*numpy_output_, ""); }

  static fs::path theirs(const NumpyCase& c) {
    return dir_->path() / (c.name + ".npy");
  }

  static ScopedTempDir* dir_;
  static std::string* numpy_output_;
};
ScopedTempDir* NpyNumpyTest::dir_ = nullptr;
std::string* NpyNumpyTest::numpy_output_ = nullptr;

TEST_F(NpyNumpyTest, ReadsWhatNumpyWrites) {
  for (const NumpyCase& c : numpy_cases()) {
    const NdArray a = load_npy(theirs(c));
    EXPECT_EQ(a.dtype(), c.dtype) << c.name;
    EXPECT_EQ(a.shape(), c.shape) << c.name;
    expect_counting(a, c.name);
  }
}

// The plain load is the reference: permuting during the load must equal loading first and
// transposing in memory, whatever the stored byte order or layout.
TEST_F(NpyNumpyTest, PermutesAxesWhileLoading) {
  // For three axes this gives {2, 1, 0}, turning shape (2, 3, 4) into (4, 3, 2). With no axes it
  // gives an empty list, which keeps the array as it is.
  const NpyAxes reversed = [](size_t n) {
    std::vector<size_t> axes(n);
    for (size_t k = 0; k < n; ++k) axes[k] = n - 1 - k;
    return axes;
  };
  // Entry k names the stored axis that becomes axis k, so (1, 3, 2, 2) loads as (1, 2, 2, 3).
  // Other ranks get the empty list, which covers the keep-the-axes path.
  const NpyAxes channels_last = [](size_t n) {
    return n == 4 ? std::vector<size_t>{0, 2, 3, 1} : std::vector<size_t>{};
  };
  for (const NumpyCase& c : numpy_cases()) {
    const NdArray plain = load_npy(theirs(c));
    std::vector<size_t> axes = reversed(plain.ndim());
    EXPECT_EQ(load_npy(theirs(c), reversed), plain.transposed(axes)) << c.name;
    axes = channels_last(plain.ndim());
    EXPECT_EQ(load_npy(theirs(c), channels_last),
              axes.empty() ? plain : plain.transposed(axes))
        << c.name;
  }
  // The first case has shape (2, 3), hence the 2 axes in the expected message.
  const fs::path file = theirs(numpy_cases().front());
  try {
    // The list has the right length and both entries are in range; only the repeated 0 makes it
    // wrong, so checking length and range alone would let it through.
    load_npy(file, [](size_t) { return std::vector<size_t>{0, 0}; });
    ADD_FAILURE() << "no error for axes that are not a permutation";
  } catch (const FormatError& e) {
    EXPECT_EQ(e.what(), file.string() +
                            ": the axes asked for are not a permutation of "
                            "the array's 2 axes");
  }
}

TEST_F(NpyNumpyTest, NumpyReadsWhatWeWrite) {
  ScopedTempDir ours;
  std::string names;
  for (const NumpyCase& c : numpy_cases()) {
    // Files that numpy wrote big-endian, column-major or as version 2.0 or 3.0 pass through here
    // too, and each must come out in the one layout the script below accepts.
    save_npy(ours.path() / (c.name + ".npy"), load_npy(theirs(c)));
    // Builds the items of a Python list; Python accepts the trailing comma left by the last one.
    names += "'" + c.name + "', ";
  }
  // Each of ours must be a version 1.0 file whose data starts at a multiple
  // of 64 bytes and hold numpy's array, little-endian and row-major.
  const std::string check = R"(
import os, sys
import numpy as np
fmt = np.lib.format
for name in [)" + names + R"(]:
    ours = os.path.join(sys.argv[1], name + '.npy')
    theirs = os.path.join(')" + dir_->path().string() + R"(', name + '.npy')
    with open(ours, 'rb') as f:
        version = fmt.read_magic(f)
        shape, fortran, dtype = fmt.read_array_header_1_0(f)
        if version != (1, 0) or f.tell() % 64 or fortran:
            print(name, 'layout', version, f.tell(), fortran)
    o, t = np.load(ours), np.load(theirs)
    if o.dtype.str != t.dtype.newbyteorder('<').str or o.shape != t.shape:
        print(name, o.dtype.str, o.shape, t.dtype.str, t.shape)
    elif not np.array_equal(o, t):
        print(name, o, t)
)";
  // The script prints only on a mismatch, so empty output means that every file agreed. It
  // normalises numpy's type to little-endian before comparing, as a big-endian original is meant
  // to differ in that respect.
  EXPECT_EQ(run_python(ours.path(), check), "");
}

TEST(NpyTest, ReadsHeadersNumpyCanWrite) {
  // Data with zero bytes is given an explicit length, because a plain literal would end at the
  // first one. The bytes are little-endian: 01 00 ff ff reads as the int16 values 1 and -1, and 00
  // 00 80 3f as the float 1.0.
  struct Case {
    const char* label;
    std::string bytes;
    NdArray expected;
  } cases[] = {
      {"keys in any order, double quotes, spaces, no trailing comma",
       npy_file("{ \"shape\" : ( 2 , ) ,\n 'fortran_order':False,"
                "'descr':'<i2' }",
                std::string("\x01\x00\xff\xff", 4)),
       NdArray::from<int16_t>({2}, {1, -1})},
      {"native order marks",
       npy_file("{'descr': '=u2', 'fortran_order': False, 'shape': (1,)}",
                std::string("\x07\x00", 2)),
       NdArray::from<uint16_t>({1}, {7})},
      {"'|' on a multi-byte type",
       npy_file("{'descr': '|i4', 'fortran_order': False, 'shape': ()}",
                std::string("\x05\x00\x00\x00", 4)),
       NdArray::scalar<int32_t>(5)},
      {"long-integer dimensions of old writers",
       npy_file("{'descr': '|u1', 'fortran_order': False, 'shape': (2L, 1L), }",
                "\x03\x04"),
       NdArray::from<uint8_t>({2, 1}, {3, 4})},
      {"boolean bytes other than 1",
       npy_file("{'descr': '|b1', 'fortran_order': False, 'shape': (2,), }",
                std::string("\x00\x02", 2)),
       NdArray::from<bool>({2}, {false, true})},
      {"fortran order with a single axis",
       npy_file("{'descr': '<f4', 'fortran_order': True, 'shape': (1,), }",
                std::string("\x00\x00\x80\x3f", 4)),
       NdArray::from<float>({1}, {1.0f})},
      {"version 3.0",
       npy_file("{'descr': '<i8', 'fortran_order': False, 'shape': (0, 2), }",
                "", 3),
       NdArray(DType::kInt64, {0, 2})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_npy(c.bytes, "x.npy"), c.expected) << c.label;
  }
}

TEST(NpyTest, HostileInputIsAFormatErrorNamingTheFile) {
  // A valid file with 8 bytes of data. Cutting it or adding a byte isolates one fault at a time.
  const std::string good = npy_file(
      "{'descr': '<f4', 'fortran_order': False, 'shape': (2,), }",
      std::string(8, '\0'));
  // Character positions in the expected messages count from 1 within the dict. With a
  // three-character `descr` the shape's opening parenthesis is character 51, so changing this text
  // shifts those numbers.
  auto with_shape = [](const std::string& descr, const std::string& shape,
                       std::string_view data = "") {
    return npy_file("{'descr': '" + descr +
                        "', 'fortran_order': False, 'shape': " + shape + "}",
                    data);
  };
  // The oversized shapes are chosen to wrap: 2**62 * 4 and (2**32)**3 are both 0 modulo 2**64,
  // which would agree with the empty data if the product were not checked for overflow. 2**62
  // single bytes do fit, so that case reports missing data instead.
  struct Case {
    std::string bytes;
    std::string message;
  } cases[] = {
      {"", "not a .npy file (bad magic)"},
      {"\x93NUMPX\x01\x00", "not a .npy file (bad magic)"},
      {good.substr(0, 9), "truncated .npy file (9 bytes)"},
      {std::string("\x93NUMPY\x04\x00\x10\x00", 10),
       "unsupported .npy version 4.0"},
      {std::string("\x93NUMPY\x01\x00\xff\xff{}", 12),
       "header of 65535 bytes runs past the end of the file (12 bytes)"},
      {std::string("\x93NUMPY\x02\x00\xff\xff\xff\xff{}", 14),
       "header of 4294967295 bytes runs past the end of the file (14 bytes)"},
      {good.substr(0, good.size() - 1),
       "shape (2,) of float32 needs 8 bytes of data, but the file holds 7"},
      {good + "x",
       "shape (2,) of float32 needs 8 bytes of data, but the file holds 9"},
      {with_shape("|u1", "(4611686018427387904,)"),
       "shape (4611686018427387904,) of uint8 needs 4611686018427387904 "
       "bytes of data, but the file holds 0"},
      {with_shape("<f4", "(4611686018427387904, 4)"),
       "shape (4611686018427387904, 4) of float32 is too large"},
      {with_shape("<f8", "(4294967296, 4294967296, 4294967296)"),
       "shape (4294967296, 4294967296, 4294967296) of float64 is too large"},
      {with_shape("<f4", "(2, -3)"),
       ".npy header, character 55: negative dimension -3 in 'shape'"},
      {with_shape("<f4", "(99999999999999999999,)"),
       ".npy header, character 52: dimension 99999999999999999999 is too "
       "large"},
      {with_shape("<f4", "(3)"),
       ".npy header, character 51: 'shape' of one dimension must read (n,)"},
      {with_shape("|O", "(1,)", std::string(8, '\0')),
       "object arrays are not supported (type '|O')"},
      {with_shape("<U3", "(1,)", std::string(12, '\0')),
       "unsupported element type '<U3'; only booleans and numbers are read"},
      {npy_file("{'descr': [('a', '<i4')], 'fortran_order': False, "
                "'shape': (1,), }"),
       ".npy header, character 11: structured array types are not "
       "supported"},
      {npy_file("{'descr': '<f4', 'shape': (), }"),
       ".npy header: missing key 'fortran_order'"},
      {npy_file("{'descr': '<f4', 'fortran_order': False, 'shape': (), "
                "'extra': 1}"),
       ".npy header, character 55: unexpected key 'extra'"},
      {npy_file("{'descr': '<f4', 'descr': '<f4'}"),
       ".npy header, character 18: key 'descr' given twice"},
      {npy_file("{'descr': '<f4', 'fortran_order': False, 'shape': ()} x"),
       ".npy header, character 55: text after the closing '}'"},
  };
  for (const Case& c : cases) {
    try {
      parse_npy(c.bytes, "in/x.npy");
      ADD_FAILURE() << "no error for: " << c.message;
    } catch (const FormatError& e) {
      EXPECT_EQ(e.what(), "in/x.npy: " + c.message);
    }
  }
}

// A shape with a zero holds no data wherever the zero stands, in either
// order; the other dimensions must still fit, as numpy requires.
TEST(NpyTest, ZeroElementShapesDoNotDependOnWhereTheZeroStands) {
  // In bytes, the non-zero dimensions of each shape multiply to 2**62 for uint8, which is
  // accepted, and to 2**64 for float32, which is not. In the third shape, 2 * 2**61 gives the same
  // 2**62.
  const std::string big = "4611686018427387904";   // 2**62
  const std::string half = "2305843009213693952";  // 2**61
  for (const char* order : {"False", "True"}) {
    for (const std::string& shape :
         {"(0, " + big + ")", "(" + big + ", 0)", "(2, 0, " + half + ")"}) {
      auto file = [&](const char* descr) {
        return npy_file(std::string("{'descr': '") + descr +
                        "', 'fortran_order': " + order +
                        ", 'shape': " + shape + ", }");
      };
      const std::string label = shape + " fortran_order " + order;
      const NdArray empty = parse_npy(file("|u1"), "x.npy");
      EXPECT_EQ(empty.size(), 0u) << label;
      // Only the three-axis shape starts with "(2", since `big` begins with a 4.
      EXPECT_EQ(empty.ndim(), shape.starts_with("(2") ? 3u : 2u) << label;
      try {
        parse_npy(file("<f4"), "in/x.npy");
        ADD_FAILURE() << "no error for " << label;
      } catch (const FormatError& e) {
        EXPECT_EQ(e.what(),
                  "in/x.npy: shape " + shape + " of float32 is too large")
            << label;
      }
    }
  }
}

TEST(NpyTest, LargeHeadersMoveToVersion2) {
  // 25000 dimensions of one spell a shape longer than 65535 characters.
  const NdArray many_axes(DType::kUInt8, std::vector<int64_t>(25000, 1));
  const std::string bytes = npy_bytes(many_axes);
  // Byte 6, right after the six bytes of magic, is the major version.
  EXPECT_EQ(bytes[6], 2);
  // Joins the low three bytes of the four-byte length, enough for headers under 16 MiB: f8 24 01
  // would give 75000. The casts stop bytes of 0x80 and above from being sign-extended where char
  // is signed.
  const size_t length = static_cast<unsigned char>(bytes[8]) |
                        static_cast<unsigned char>(bytes[9]) << 8 |
                        static_cast<unsigned char>(bytes[10]) << 16;
  EXPECT_EQ((12 + length) % 64, 0u);
  // The product of 25000 ones is one element, so a single data byte follows the 12-byte preamble
  // and the header.
  EXPECT_EQ(bytes.size(), 12 + length + 1);
  EXPECT_EQ(parse_npy(bytes, "x.npy"), many_axes);
}

// Loads the .npy file `bytes` through a pipe, as load_npy(pipe, axes_for)
// does; `name` receives the path the pipe was read as.
NdArray load_through_pipe(const std::string& bytes, const NpyAxes& axes_for,
                          fs::path& name) {
  int ends[2];
  if (::pipe(ends) != 0) throw std::runtime_error("cannot make a pipe");
  // Has to stay in scope until load_npy returns, because the path built below refers to this
  // descriptor by number.
  const ScopedFd read_end(ends[0]);
  // The whole file is written before anything reads, so `bytes` must fit in the pipe's buffer or
  // this call would block for good. Closing the write end afterwards lets the reader reach the end
  // of the data.
  const ssize_t written = ::write(ends[1], bytes.data(), bytes.size());
  ::close(ends[1]);
  // The cast to a signed type makes a failed write, which returns -1, compare as unequal just like
  // a short one.
  if (written != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("cannot fill the pipe");
  }
  // Set before the load, so a caller that catches the load's error still knows the path its
  // message must start with.
  name = "/dev/fd/" + std::to_string(ends[0]);
  return load_npy(name, axes_for);
}

TEST(NpyTest, PipesArePermutedAndCheckedLikeFiles) {
  // Column-major (2, 3): its data read in order is the array reversed.
  const std::string bytes = npy_file(
      "{'descr': '|u1', 'fortran_order': True, 'shape': (2, 3), }",
      std::string("\0\1\2\3\4\5", 6));
  fs::path pipe;
  // The stored array is [[0, 2, 4], [1, 3, 5]]; swapping its axes gives [[0, 1], [2, 3], [4, 5]],
  // which is 0 to 5 in row-major order.
  EXPECT_EQ(load_through_pipe(
                bytes, [](size_t) { return std::vector<size_t>{1, 0}; }, pipe),
            NdArray::from<uint8_t>({3, 2}, {0, 1, 2, 3, 4, 5}));
  try {
    // The first pipe has been read, so the bytes are sent again through a new one.
    load_through_pipe(
        bytes, [](size_t) { return std::vector<size_t>{0, 0}; }, pipe);
    ADD_FAILURE() << "no error for axes that are not a permutation";
  } catch (const FormatError& e) {
    EXPECT_EQ(e.what(), pipe.string() +
                            ": the axes asked for are not a permutation of "
                            "the array's 2 axes");
  }
}

TEST(NpyTest, SaveReplacesTheFileAndLeavesNothingElse) {
  ScopedTempDir dir;
  const fs::path file = dir.path() / "out.npy";
  // The temporary stream is closed at the end of the statement, so the old content is in the file
  // before save_npy replaces it.
  std::ofstream(file) << "old content";
  const NdArray a = NdArray::from<float>({1, 2}, {0.5f, -2.0f});
  save_npy(file, a);
  EXPECT_EQ(load_npy(file), a);
  const NdArray b = NdArray::from<bool>({3}, {true, false, true});
  save_npy(file, b, {.sync = false});
  EXPECT_EQ(load_npy(file), b);
  // The default-constructed second iterator marks the end. Listing the folder after both saves
  // shows that neither the synced nor the unsynced one left an extra entry.
  std::vector<fs::path> entries(fs::directory_iterator(dir.path()), {});
  EXPECT_EQ(entries, std::vector<fs::path>{file});
}

TEST(NpyTest, FileSystemFailuresAreFilesystemErrors) {
  ScopedTempDir dir;
  const fs::path folder = dir.path() / "folder";
  fs::create_directory(folder);
  const NdArray a = NdArray::scalar<uint8_t>(1);
  EXPECT_THROW(save_npy(dir.path() / "missing" / "x.npy", a),
               fs::filesystem_error);
  // The target exists but is a folder, which a file cannot be renamed over, so this covers a
  // failure other than the missing parent above.
  EXPECT_THROW(save_npy(folder, a), fs::filesystem_error);
  EXPECT_THROW(load_npy(dir.path() / "missing.npy"), fs::filesystem_error);
  EXPECT_THROW(load_npy(folder), fs::filesystem_error);
  // A failed save leaves no temporary file behind.
  std::vector<fs::path> entries(fs::directory_iterator(dir.path()), {});
  EXPECT_EQ(entries, std::vector<fs::path>{folder});
  EXPECT_TRUE(fs::is_empty(folder));

  const fs::path broken = dir.path() / "broken.npy";
  // Writes only the magic, which is correct, so the file is reported as truncated at 6 bytes and
  // not as having bad magic.
  std::ofstream(broken) << "\x93NUMPY";
  try {
    load_npy(broken);
    ADD_FAILURE() << "no error for a truncated file";
  } catch (const FormatError& e) {
    EXPECT_EQ(e.what(), broken.string() + ": truncated .npy file (6 bytes)");
  }
}

}  // namespace
}  // namespace zorv
