/*
 * Reads the sizes in a model's config.json and works out how many KV-cache bytes a token needs.
 * Loading trims the path, reads the file under a size limit and hands the text to the parser,
 * which picks one level of the document to decode. Different spellings of the same quantity are
 * kept as separate fields, with 0 meaning absent, and are reconciled only when a value is asked
 * for.
 */
#include "fit/runtime_config.h"

#include <cmath>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/json_bounds.h"
#include "core/strings.h"

namespace korvanta::fit {
namespace {

using nlohmann::json;

// config.json files are a few kilobytes; anything this large is not one.
constexpr size_t kMaxConfigBytes = 16u << 20;

// The order of the arguments is the order of preference; zero and negative entries are passed
// over.
long long firstPositive(std::initializer_list<long long> values) {
  for (long long v : values) {
    if (v > 0) return v;
  }
  return 0;
}

void readInt(const json& obj, const char* key, long long& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return;
  if (it->is_number_integer()) {
    // The library stores non-negative literals as unsigned, so values beyond the signed range are
    // capped here instead of wrapping to negative.
    if (it->is_number_unsigned()) {
      auto u = it->get<unsigned long long>();
      out = u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())
                ? std::numeric_limits<long long>::max()
                : static_cast<long long>(u);
    } else {
      out = it->get<long long>();
    }
  } else if (it->is_number_float()) {
    // Some exporters write integral sizes as 4096.0.
    double d = it->get<double>();
    // Fractions are ignored, and the bound keeps the cast within long long.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9e18) {
      out = static_cast<long long>(d);
    }
  }
}

void readString(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_string()) out = it->get<std::string>();
}

modelRuntimeConfig decodeLevel(const json& obj) {
  modelRuntimeConfig c;
  readInt(obj, "max_position_embeddings", c.max_position_embeddings);
  readInt(obj, "model_max_length", c.model_max_length);
  readInt(obj, "seq_length", c.seq_length);
  readInt(obj, "max_sequence_length", c.max_sequence_length);
  readInt(obj, "num_hidden_layers", c.num_hidden_layers);
  readInt(obj, "num_layers", c.num_layers);
  readInt(obj, "n_layer", c.n_layer);
  readInt(obj, "num_key_value_heads", c.num_key_value_heads);
  readInt(obj, "num_kv_heads", c.num_kv_heads);
  readInt(obj, "num_attention_heads", c.num_attention_heads);
  readInt(obj, "num_heads", c.num_heads);
  readInt(obj, "n_head", c.n_head);
  readInt(obj, "hidden_size", c.hidden_size);
  readInt(obj, "head_dim", c.head_dim);
  readString(obj, "torch_dtype", c.torch_dtype);
  readString(obj, "dtype", c.dtype);
  if (auto it = obj.find("layer_types"); it != obj.end() && it->is_array()) {
    // Entries that aren't strings keep their place as empty text, which never counts as an
    // attention layer.
    for (const auto& t : *it) c.layer_types.push_back(t.is_string() ? t.get<std::string>() : "");
  }
  return c;
}

}  // namespace

long long modelRuntimeConfig::layers() const {
  return firstPositive({num_hidden_layers, num_layers, n_layer});
}

long long modelRuntimeConfig::maxContext() const {
  return firstPositive(
      {max_position_embeddings, model_max_length, seq_length, max_sequence_length});
}

std::optional<modelRuntimeConfig> parseModelRuntimeConfig(std::string_view document) {
  // Nesting is checked first so that a document that is too deep is refused before a tree is built
  // for it.
  if (!core::jsonDepthWithin(document)) return std::nullopt;
  // With exceptions off, malformed text yields a discarded value, which the object test below
  // rejects.
  json doc = json::parse(document, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  if (auto it = doc.find("text_config"); it != doc.end() && it->is_object()) {
    modelRuntimeConfig text = decodeLevel(*it);
    // The two levels are never merged: without a layer count here, the nested object is dropped
    // and the top level is used alone.
    if (text.layers() > 0) return text;
  }
  return decodeLevel(doc);
}

std::optional<modelRuntimeConfig> loadModelRuntimeConfig(std::string_view path) {
  std::string p = core::trim(path);
  if (p.empty()) return std::nullopt;
  auto text = core::readFileLimited(p, kMaxConfigBytes);
  if (!text) return std::nullopt;
  return parseModelRuntimeConfig(*text);
}

// Multiplies element size, layers, KV heads and head size, then doubles the product because both a
// key and a value are stored. With 32 layers, 8 KV heads, head size 128 and 2-byte elements a
// token takes 131,072 bytes.
long long kvBytesPerToken(const modelRuntimeConfig& cfg, std::string_view kvCacheDtype) {
  long long layers = cfg.layers();
  if (!cfg.layer_types.empty()) {
    long long attention = 0;
    for (const auto& t : cfg.layer_types) {
      std::string lower = core::toLower(t);
      // Counts names such as "full_attention" but not "linear_attention"; 12 matches among 48
      // entries make 12 layers.
      if (core::contains(lower, "attention") && !core::contains(lower, "linear")) ++attention;
    }
    // Hybrid models keep a KV cache only in their full-attention layers.
    if (attention >= 1) layers = attention;
  }
  long long heads = firstPositive({cfg.num_attention_heads, cfg.num_heads, cfg.n_head});
  // Configs that state no separate KV head count use one per attention head.
  long long kvHeads = firstPositive({cfg.num_key_value_heads, cfg.num_kv_heads, heads});
  long long headSize = cfg.head_dim;
  // A hidden size of 4096 with 32 heads gives 128.
  if (headSize == 0 && heads > 0) headSize = cfg.hidden_size / heads;
  if (layers < 1 || kvHeads < 1 || headSize < 1) return 0;

  std::string dtype(kvCacheDtype);
  if (dtype.empty() || core::equalFold(dtype, "auto")) {
    dtype = cfg.torch_dtype.empty() ? cfg.dtype : cfg.torch_dtype;
  }
  dtype = core::toLower(dtype);
  // Two bytes also covers an empty or unrecognised dtype.
  double bytes = 2;
  if (core::contains(dtype, "fp8") || core::contains(dtype, "int8")) {
    bytes = 1;
  } else if (core::contains(dtype, "fp32") || core::contains(dtype, "float32")) {
    bytes = 4;
  }
  // Sizes come from a file: multiply in floating point so absurd values
  // saturate instead of overflowing.
  double total = bytes * static_cast<double>(layers) * static_cast<double>(kvHeads) *
                 static_cast<double>(headSize) * 2;
  // Just below the long long maximum, so the cast is always in range.
  constexpr double kCap = 9e18;
  return total >= kCap ? static_cast<long long>(kCap) : static_cast<long long>(total);
}

}  // namespace korvanta::fit
