// The part of a model's config.json that sizes its KV cache and context window.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta::fit {

struct modelRuntimeConfig {
  long long max_position_embeddings = 0;
  long long model_max_length = 0;
  long long seq_length = 0;
  long long max_sequence_length = 0;
  long long num_hidden_layers = 0;
  long long num_layers = 0;
  long long n_layer = 0;
  long long num_key_value_heads = 0;
  long long num_kv_heads = 0;
  long long num_attention_heads = 0;
  long long num_heads = 0;
  long long n_head = 0;
  long long hidden_size = 0;
  long long head_dim = 0;
  std::string torch_dtype;
  std::string dtype;
  std::vector<std::string> layer_types;

  // First positive of num_hidden_layers, num_layers, n_layer; else 0.
  long long layers() const;
  // First positive of max_position_embeddings, model_max_length, seq_length,
  // max_sequence_length; else 0.
  long long maxContext() const;
};

// Decodes a config.json document. A text_config with a positive layer count
// replaces the top level (multimodal models keep the language model there).
// Fields of an unexpected type are ignored; nullopt when the text is not a JSON
// object.
std::optional<modelRuntimeConfig> parseModelRuntimeConfig(std::string_view document);

// Reads and decodes the file at path (trimmed); nullopt when the path is blank or
// the file is unreadable or not a JSON object.
std::optional<modelRuntimeConfig> loadModelRuntimeConfig(std::string_view path);

// KV-cache bytes one token takes over all attention layers, or 0 when the
// configuration does not say enough. kvCacheDtype empty or "auto" means the
// model's own dtype.
long long kvBytesPerToken(const modelRuntimeConfig& cfg, std::string_view kvCacheDtype);

}  // namespace korvanta::fit
