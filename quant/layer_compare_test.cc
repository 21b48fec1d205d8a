/*
 * Checks the tensor comparison on small hand-made runs whose figures can be worked out on paper,
 * then the exact text of both table forms. The runs are built directly as named arrays with
 * matching quantization records, so no model is loaded or executed. Expected figures are written
 * as formulas over the sums, which shows where each number comes from.
 */
#include "quant/layer_compare.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace zorv::quant {
namespace {

using runtime::NamedArray;

// Shapes the values as one row of n, so the expected shape of three values is {1, 3}.
NdArray floats(std::vector<float> v) {
  const int64_t n = static_cast<int64_t>(v.size());
  return NdArray::from<float>({1, n}, v);
}

NdArray int8s(std::vector<int8_t> v) {
  const int64_t n = static_cast<int64_t>(v.size());
  return NdArray::from<int8_t>({1, n}, v);
}

TEST(LayerCompareTest, FiguresOfOneTensor) {
  // int8 values 10, 20, 30 with scale 0.1 and zero point 0 stand for
  // 1, 2, 3; the float values are 1, 2, 3.5.
  const std::vector<NamedArray> f{{"a", floats({1, 2, 3.5f})}};
  const std::vector<NamedArray> q{{"a_quantized", int8s({10, 20, 30})}};
  const std::vector<QuantizedTensor> t{{"a", {0, 3.5}, {0.1f, 0}, {}}};
  const std::vector<LayerRow> rows = compare_layers(f, q, t);
  ASSERT_EQ(rows.size(), 1u);
  const LayerRow& r = rows[0];
  // The float squares sum to 1 + 4 + 12.25 = 17.25, the int8 ones to 1 + 4 + 9 = 14. Only the last
  // value differs, by 0.5, so the squared error is 0.25.
  EXPECT_NEAR(r.cosine, (1 + 4 + 10.5) / std::sqrt(17.25 * 14), 1e-6);
  EXPECT_NEAR(r.sqnr_db, 10 * std::log10(17.25 / 0.25), 1e-4);
  EXPECT_NEAR(r.max_abs, 0.5, 1e-6);
  EXPECT_NEAR(r.rmse, std::sqrt(0.25 / 3), 1e-6);
  EXPECT_EQ(r.float_min, 1);
  EXPECT_EQ(r.float_max, 3.5);
  // The representable range comes from scale and zero point, not from the calibrated {0, 3.5}: 0.1
  // * -128 to 0.1 * 127.
  EXPECT_NEAR(r.quant_min, -12.8, 1e-5);
  EXPECT_NEAR(r.quant_max, 12.7, 1e-5);
  EXPECT_EQ(r.shape, (std::vector<int64_t>{1, 3}));
}

// The producer of a fused Relu is compared after clipping its float value;
// the Relu's own output is compared with the producer's int8 tensor;
// tensors of one graph only are left out; float tensors in both are
// compared as they are.
TEST(LayerCompareTest, FusedActivationsAndGraphMembership) {
  const std::vector<NamedArray> f{{"conv", floats({-2, 1, 3})},
                                  {"relu", floats({0, 1, 3})},
                                  {"float_only", floats({5})},
                                  {"soft", floats({0.5f, 0.5f})}};
  // With zero point -128 and scale 0.1 these stand for 0, 1 and 3, which is the convolution's
  // output after Relu. Unclipped, the float -2 would differ from 0 by 2.
  const std::vector<NamedArray> q{{"conv_quantized", int8s({-128, -118, -98})},
                                  {"int8_only_quantized", int8s({1})},
                                  {"soft", floats({0.5f, 0.5f})}};
  QuantizedTensor conv{"conv", {0, 3}, {0.1f, -128}, {}};
  // The infinite upper bound leaves large values alone, so clipping acts only below zero. The
  // output name "relu" is what links the second row to the int8 tensor of "conv".
  conv.activation = FusedActivation{"Relu", "relu", 0, INFINITY};
  const std::vector<LayerRow> rows = compare_layers(f, q, {conv});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, "conv");
  EXPECT_NEAR(rows[0].cosine, 1.0, 1e-6);
  EXPECT_NEAR(rows[0].max_abs, 0.0, 1e-5);
  EXPECT_EQ(rows[0].float_min, -2);  // the range seen, before clipping
  EXPECT_EQ(rows[1].name, "relu");
  EXPECT_NEAR(rows[1].cosine, 1.0, 1e-6);
  EXPECT_EQ(rows[2].name, "soft");
  EXPECT_TRUE(std::isinf(rows[2].sqnr_db));
  EXPECT_EQ(rows[2].note, "float in both graphs");
}

TEST(LayerCompareTest, TablesQuoteAndAlign) {
  LayerRow r;
  r.name = "a,b";
  r.shape = {2};
  r.cosine = 0.5;
  r.sqnr_db = INFINITY;
  // NaN bounds must come out as empty cells, seen as the adjacent commas in the CSV and as the
  // wide gap before the note in the text table.
  r.quant_min = r.quant_max = NAN;
  r.note = "say \"hi\"";
  EXPECT_EQ(rows_csv({r}),
            "index,tensor,shape,cosine,sqnr_db,max_abs_error,rmse,float_min,"
            "float_max,quant_min,quant_max,note\n"
            "0,\"a,b\",2,0.5,inf,0,0,0,0,,,\"say \"\"hi\"\"\"\n");
  const std::string text = rows_text({r});
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "index  tensor  shape  cosine  sqnr_db  max_abs_error  rmse  "
            "float_min  float_max  quant_min  quant_max  note");
  EXPECT_EQ(text.substr(text.find('\n') + 1),
            "    0  a,b     2         0.5      inf              0     0  "
            "        0          0                        say \"hi\"\n");
}

}  // namespace
}  // namespace zorv::quant
