/*
 * Pairs tensors of a float run with their counterparts in an int8 run of the same model, measures
 * how far they differ, and prints the result. The comparison looks up each float32 tensor in the
 * quantization records to learn where its int8 values live, brings both sides to real numbers in
 * double, and makes one row of figures per pair. The CSV and text writers share one cell formatter
 * and one column list, so both show the same values in the same order. A figure that doesn't apply
 * is carried as NaN and printed as an empty cell.
 */
#include "quant/layer_compare.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

#include "common/nd_array.h"

namespace zorv::quant {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<double> values_of(const NdArray& a) {
  std::vector<double> v(a.size());
  for (size_t i = 0; i < v.size(); ++i) v[i] = a.real_at(i);
  return v;
}

// Linear search that returns the first match, or null when the name is absent. The pointer refers
// into `run`, so it holds only while that vector lives unchanged.
const NdArray* find(const std::vector<runtime::NamedArray>& run,
                    const std::string& name) {
  for (const auto& [n, a] : run) {
    if (n == name) return &a;
  }
  return nullptr;
}

// NaN becomes an empty string, which leaves a blank cell in both table forms. Infinities are
// spelled out by hand, so their text doesn't depend on the C library.
std::string number(double v) {
  if (std::isnan(v)) return "";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  if (v == 0) v = 0;  // no "-0" for a ReLU's negative zero
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", v);
  return text;
}

// Quotes a field only when it holds a comma, quote or line break, and doubles inner quotes: say
// "hi" becomes "say ""hi""".
std::string csv_field(const std::string& s) {
  if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
  std::string q = "\"";
  for (const char c : s) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

// The order must match the one in cells(), and the counts must agree: rows_text() sizes its widths
// from this list but indexes them by cell.
const std::vector<std::string> kColumns = {
    "index",     "tensor",    "shape",     "cosine",    "sqnr_db",
    "max_abs_error", "rmse",  "float_min", "float_max", "quant_min",
    "quant_max", "note"};

std::vector<std::string> cells(size_t index, const LayerRow& r) {
  return {std::to_string(index), r.name,
          shape_text(r.shape, ShapeForm::kCross),
          number(r.cosine),      number(r.sqnr_db),   number(r.max_abs),
          number(r.rmse),        number(r.float_min), number(r.float_max),
          number(r.quant_min),   number(r.quant_max), r.note};
}

}  // namespace

std::vector<LayerRow> compare_layers(
    const std::vector<runtime::NamedArray>& float_run,
    const std::vector<runtime::NamedArray>& int8_run,
    const std::vector<QuantizedTensor>& tensors) {
  // Both maps point into `tensors`. The first finds a record by the tensor's own name, the second
  // by the output name of the activation fused into it. For a repeated key the last record wins.
  std::map<std::string, const QuantizedTensor*> by_name;
  std::map<std::string, const QuantizedTensor*> by_activation;
  for (const QuantizedTensor& t : tensors) {
    by_name[t.name] = &t;
    if (t.activation) by_activation[t.activation->output] = &t;
  }
  std::vector<LayerRow> rows;
  for (const auto& [name, float_array] : float_run) {
    if (float_array.dtype() != DType::kFloat32) continue;
    const QuantizedTensor* record = nullptr;
    std::string source = name;
    std::string note;
    bool clip = false;
    if (auto it = by_name.find(name); it != by_name.end()) {
      record = it->second;
      if (record->activation) {
        clip = true;
        note = "int8 holds " + record->activation->op_type +
               " of it: compared after clipping to its bounds";
      }
    } else if (auto a = by_activation.find(name); a != by_activation.end()) {
      record = a->second;
      source = record->name;
      note = "computed by '" + record->name + "', " +
             record->activation->op_type + " fused";
    }
    std::vector<double> q;
    bool from_int8 = false;
    // A float tensor under the plain name is preferred to the `_quantized` one. If it has a
    // record, it carries int8 precision and gets a representable range; without one, a float
    // operator computed it.
    if (const NdArray* direct = find(int8_run, source);
        direct != nullptr && direct->dtype() == DType::kFloat32) {
      q = values_of(*direct);
      from_int8 = record != nullptr;
    } else if (const NdArray* raw = find(int8_run, source + "_quantized");
               raw != nullptr && record != nullptr) {
      q = values_of(*raw);
      if (raw->dtype() == DType::kInt8 || raw->dtype() == DType::kUInt8) {
        // The record's zero point is on the int8 scale, so uint8 data needs it moved up by 128.
        // With scale 0.1 and zero point -128, int8 -118 and uint8 10 both give 0.1 * 10 = 1.
        const double zero = record->params.zero_point +
                            (raw->dtype() == DType::kUInt8 ? 128.0 : 0.0);
        for (double& v : q) v = record->params.scale * (v - zero);
      }
      from_int8 = true;
    } else {
      continue;
    }
    std::vector<double> f = values_of(float_array);
    LayerRow row;
    row.name = name;
    row.shape = float_array.shape();
    row.quant_min = row.quant_max = kNaN;
    if (from_int8) {
      const Range r = represented_range(record->params);
      row.quant_min = r.lo;
      row.quant_max = r.hi;
    } else {
      note = "float in both graphs";
    }
    // A size mismatch still yields a row, with NaN figures and both counts in the note, so the
    // tensor doesn't vanish from the table. The check must come before the loop below, which
    // indexes `q` by the size of `f`.
    if (q.size() != f.size()) {
      row.cosine = row.sqnr_db = row.max_abs = row.rmse = kNaN;
      row.note = "not compared: " + std::to_string(f.size()) +
                 " float values, " + std::to_string(q.size()) + " int8 values";
      rows.push_back(std::move(row));
      continue;
    }
    // Taken before clipping, so the row shows the range the float model really produced. An empty
    // tensor keeps the default zeros.
    if (!f.empty()) {
      const auto [lo, hi] = std::minmax_element(f.begin(), f.end());
      row.float_min = *lo;
      row.float_max = *hi;
    }
    if (clip) {
      for (double& v : f) {
        v = std::clamp(v, record->activation->lo, record->activation->hi);
      }
    }
    double ff = 0, qq = 0, fq = 0, ee = 0, max_abs = 0;
    for (size_t i = 0; i < f.size(); ++i) {
      const double e = f[i] - q[i];
      ff += f[i] * f[i];
      qq += q[i] * q[i];
      fq += f[i] * q[i];
      ee += e * e;
      max_abs = std::max(max_abs, std::fabs(e));
    }
    // The zero cases avoid dividing by zero: two all-zero tensors agree fully, while one against a
    // nonzero tensor has no direction in common.
    row.cosine = (ff == 0 && qq == 0) ? 1.0
                 : (ff == 0 || qq == 0) ? 0.0
                                        : fq / std::sqrt(ff * qq);
    // No error at all would divide by zero, so it's reported as infinity. An empty tensor takes
    // this branch too.
    row.sqnr_db = ee == 0 ? std::numeric_limits<double>::infinity()
                          : 10 * std::log10(ff / ee);
    row.max_abs = max_abs;
    row.rmse = f.empty() ? 0 : std::sqrt(ee / f.size());
    row.note = note;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string rows_csv(const std::vector<LayerRow>& rows) {
  std::string out;
  for (size_t c = 0; c < kColumns.size(); ++c) {
    out += (c ? "," : "") + kColumns[c];
  }
  out += '\n';
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::vector<std::string> row = cells(i, rows[i]);
    for (size_t c = 0; c < row.size(); ++c) {
      out += (c ? "," : "") + csv_field(row[c]);
    }
    out += '\n';
  }
  return out;
}

std::string rows_text(const std::vector<LayerRow>& rows) {
  std::vector<std::vector<std::string>> table{kColumns};
  for (size_t i = 0; i < rows.size(); ++i) table.push_back(cells(i, rows[i]));
  std::vector<size_t> width(kColumns.size(), 0);
  for (const auto& row : table) {
    for (size_t c = 0; c < row.size(); ++c) {
      width[c] = std::max(width[c], row[c].size());
    }
  }
  std::string out;
  for (const auto& row : table) {
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
      // The last column isn't padded, and trailing blanks are stripped below, so lines carry no
      // invisible spaces. Numbers are right-aligned by putting the padding first.
      const bool last = c + 1 == row.size();
      const bool left = c == 1 || c == 2 || last;  // names, shapes, notes
      const std::string pad(width[c] - row[c].size(), ' ');
      if (c) line += "  ";
      line += left ? row[c] + (last ? "" : pad) : pad + row[c];
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + '\n';
  }
  return out;
}

std::string figures_text(const LayerRow& row) {
  char text[160];
  std::snprintf(text, sizeof text,
                "cosine %.6f, SQNR %s dB, max abs error %s, RMSE %s",
                row.cosine, number(row.sqnr_db).c_str(),
                number(row.max_abs).c_str(), number(row.rmse).c_str());
  return text;
}

}  // namespace zorv::quant
